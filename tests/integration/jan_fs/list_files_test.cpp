// The folder listing over real folders: extensions, hidden entries, depth, links, order,
// paths and the two error texts.
#include "jan_fs/list_files.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integration/jan_fs/unprivileged.hpp"
#include "lib/cmd_jan_fs.hpp"
#include "platform/json.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The order is kept, so comparing the result with a list checks the sorting as well as the
// selection.
std::vector<std::string> names(const std::vector<jan_fs::LocalFileInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// Returns a pointer into `files`, valid while that vector lives unchanged, or null when no record
// has the name. The callers dereference it at once and rely on a comparison of the names just
// before.
const jan_fs::LocalFileInfo* find(const std::vector<jan_fs::LocalFileInfo>& files, const std::string& name) {
  for (const auto& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

TEST(ListFiles, EmptyOrUnlistedFolderGivesEmptyArray) {
  auto dir = make_dir("empty");
  auto got = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());

  // Four near misses: a longer spelling of a listed type, no extension at all, a last extension
  // that is not listed (gz, whatever stands before it), and an empty extension after the final
  // dot.
  write_file(dir / "notes.markdown", "x");
  write_file(dir / "README", "x");
  write_file(dir / "archive.tar.gz", "x");
  write_file(dir / "name.", "x");
  got = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty()) << names(*got).size();
}

TEST(ListFiles, RecordFieldsAndUpperCaseExtension) {
  auto dir = make_dir("fields");
  // The name and path keep their upper case while the extension is reported in lower case, so a
  // reader of the record can compare it directly.
  write_file(dir / "REPORT.PDF", "12345");
  auto got = jan_fs::jan_list_files(dir.string(), false);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const auto& f = got->front();
  EXPECT_EQ(f.name, "REPORT.PDF");
  EXPECT_EQ(f.path, (dir / "REPORT.PDF").string());
  EXPECT_EQ(f.size_bytes, 5u);
  EXPECT_EQ(f.extension, "pdf");
  EXPECT_FALSE(f.is_dir);
}

TEST(ListFiles, EveryListedExtensionAndNothingElse) {
  auto dir = make_dir("exts");
  // j.Yml is accepted because case is ignored. The last four names are left out; n.docm shows that
  // an extension must match as a whole, since it begins with the listed "doc".
  for (const char* n : {"a.pdf", "b.doc", "c.docx", "d.txt", "e.md", "f.csv", "g.json", "h.yaml", "i.yml",
                        "j.Yml", "k.rtf", "l.xml", "m.html", "n.docm"})
    write_file(dir / n, "x");
  auto got = jan_fs::jan_list_files(dir.string(), false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(names(*got), (std::vector<std::string>{"a.pdf", "b.doc", "c.docx", "d.txt", "e.md", "f.csv",
                                                   "g.json", "h.yaml", "i.yml", "j.Yml"}));
}

TEST(ListFiles, HiddenEntriesSkippedEvenWhenRecursive) {
  auto dir = make_dir("hidden");
  write_file(dir / ".notes.txt", "x");
  make_dir("hidden/.git");
  // The file's own name is not hidden, so its absence from the result shows that a hidden folder
  // is not entered at all.
  write_file(dir / ".git" / "config.txt", "x");
  write_file(dir / "seen.txt", "x");
  auto got = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(names(*got), (std::vector<std::string>{"seen.txt"}));
}

TEST(ListFiles, DepthThreeWhenRecursiveAndZeroOtherwise) {
  auto dir = make_dir("deep");
  write_file(dir / "l0.txt", "x");
  write_file(dir / "a" / "l1.txt", "x");
  write_file(dir / "a" / "b" / "l2.txt", "x");
  write_file(dir / "a" / "b" / "c" / "l3.txt", "x");
  // The folder itself is level 0, so a/b/c is level 3 and still read. The folder d would be level
  // 4, which leaves l4.txt out.
  write_file(dir / "a" / "b" / "c" / "d" / "l4.txt", "x");

  auto flat = jan_fs::jan_list_files(dir.string(), false);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(names(*flat), (std::vector<std::string>{"l0.txt"}));

  auto deep = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(names(*deep), (std::vector<std::string>{"l0.txt", "l1.txt", "l2.txt", "l3.txt"}));
  EXPECT_EQ(find(*deep, "l3.txt")->path, (dir / "a/b/c/l3.txt").string());
}

TEST(ListFiles, FolderWithListedExtensionIsWalkedNotListed) {
  auto dir = make_dir("datajson");
  // The folder's name ends in a listed extension. The flat listing must not take it for a
  // document, and the recursive one must still enter it.
  write_file(dir / "data.json" / "inner.csv", "x");
  auto flat = jan_fs::jan_list_files(dir.string(), false);
  ASSERT_TRUE(flat.has_value());
  EXPECT_TRUE(flat->empty());
  auto deep = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(names(*deep), (std::vector<std::string>{"inner.csv"}));
  for (const auto& f : *deep) EXPECT_FALSE(f.is_dir);
}

TEST(ListFiles, LinksAreFollowedAndDanglingOnesSkipped) {
  auto dir = make_dir("links");
  auto outside = make_dir("links-target");
  write_file(outside / "real.txt", "0123456789");
  write_file(outside / "sub" / "inside.md", "x");
  // One link to a file, one to nothing and one to a folder. Size and kind are taken from the
  // target, hence 10 bytes for link.txt, while the reported paths keep the link's own location
  // instead of the resolved one.
  fs::create_symlink(outside / "real.txt", dir / "link.txt");
  fs::create_symlink(outside / "missing.txt", dir / "dangling.txt");
  fs::create_symlink(outside / "sub", dir / "linked-dir");

  auto got = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(names(*got), (std::vector<std::string>{"inside.md", "link.txt"}));
  EXPECT_EQ(find(*got, "link.txt")->size_bytes, 10u);
  EXPECT_EQ(find(*got, "inside.md")->path, (dir / "linked-dir" / "inside.md").string());
}

// Whatever is not a folder counts as a file: a FIFO with a listed extension is listed (and
// never opened, so the listing does not wait for a writer).
TEST(ListFiles, EntriesThatAreNotFoldersAreListedLikeFiles) {
  auto dir = make_dir("special-entries");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto got = jan_fs::jan_list_files(dir.string(), false);
  ASSERT_TRUE(got.has_value());
  // "pipe" is missing for want of an extension, not for being a FIFO: pipe.txt is the same kind of
  // entry and is listed.
  ASSERT_EQ(names(*got), (std::vector<std::string>{"pipe.txt"}));
  EXPECT_EQ(got->front().size_bytes, 0u);
  EXPECT_EQ(got->front().extension, "txt");
  EXPECT_FALSE(got->front().is_dir);
}

TEST(ListFiles, LinkLoopIsFollowedOnlyToTheDepthLimit) {
  auto dir = make_dir("loop");
  write_file(dir / "top.txt", "x");
  // The link leads back to its own folder, so without a depth limit the walk would go round until
  // the path became too long. top.txt is met at levels 0, 1, 2 and 3.
  fs::create_symlink(dir, dir / "again");
  auto got = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(got.has_value());
  // The folder itself plus three levels through the loop.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ(got->back().path, (dir / "again/again/again/top.txt").string());
}

// A folder of `files` documents and `links` links to itself: the walk meets it again through
// every link, three levels deep.
fs::path link_farm(const std::string& name, int links, int files) {
  auto dir = make_dir(name);
  for (int i = 0; i < files; ++i) write_file(dir / ("f" + std::to_string(i) + ".txt"), "x");
  // The target "." is resolved from the folder that holds the link, so each link leads back to the
  // farm wherever the sandbox lies. With n links the walk visits 1 + n + n² + n³ folders.
  for (int i = 0; i < links; ++i) fs::create_symlink(".", dir / ("l" + std::to_string(i)));
  return dir;
}

// The walk through the links is kept, but a listing stops as soon as its reply would pass its
// budget, or its walk has looked at more entries than it may.
TEST(ListFiles, ALinkFarmIsListedWithinTheBudgetAndRefusedBeyondIt) {
  const auto dir = link_farm("farm", 3, 5);
  // 40 folders walked (1 + 3 + 9 + 27), each of 8 entries; 5 files in each.
  auto whole = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_EQ(whole->size(), 200u);
  // The size of the whole listing as JSON text is the exact budget it needs: `text` bytes must be
  // enough, and one byte less must be refused.
  const std::size_t text = platform::to_json_text(platform::decode::encode(*whole)).size();
  const std::string folder = dir.string();
  const std::string too_large = "Folder listing too large: the files under " + folder +
                                " would make a reply of more than " + std::to_string(text - 1) +
                                " bytes, the most one listing may send";
  const std::string too_many = "Folder listing too large: the walk under " + folder +
                               " passed 319 entries, the most one listing may look at";
  struct Case {
    jan_fs::ListBudget budget;
    std::string want;  // empty: the whole listing
  };
  // Both limits are inclusive: 40 folders of 8 entries are 320, which passes at 320 and fails at
  // 319. Each refused case lowers a single limit by one, so the error text shows which of the two
  // was hit.
  const std::vector<Case> cases = {
      {{.reply_bytes = text, .entries = 320}, ""},
      {{.reply_bytes = text - 1, .entries = 320}, too_large},
      {{.reply_bytes = text, .entries = 319}, too_many},
  };
  for (const auto& c : cases) {
    auto got = jan_fs::jan_list_files(folder, true, c.budget);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(platform::to_json_text(platform::decode::encode(*got)).size(), text);
    } else {
      ASSERT_FALSE(got.has_value()) << c.budget.reply_bytes << " " << c.budget.entries;
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // Names that the reply escapes count as they will be written.
  const auto odd = make_dir("farm-escaped");
  // The quote, the backslash, the control byte and the line feed are legal in a file name but take
  // two or more characters in JSON. A budget counted on raw names would come out too small and
  // accept the listing at `odd_text - 1`.
  write_file(odd / "q\"\\\x01\n.txt", "x");
  auto one = jan_fs::jan_list_files(odd.string(), false);
  ASSERT_TRUE(one.has_value());
  const std::size_t odd_text = platform::to_json_text(platform::decode::encode(*one)).size();
  EXPECT_TRUE(jan_fs::jan_list_files(odd.string(), false, {.reply_bytes = odd_text}).has_value());
  EXPECT_FALSE(jan_fs::jan_list_files(odd.string(), false, {.reply_bytes = odd_text - 1}).has_value());
}

TEST(ListFiles, SortsByLowerCaseNameAcrossFolders) {
  auto dir = make_dir("order");
  // The last name begins with "ă", written as its two UTF-8 bytes; the escape ends before "n",
  // which is no hex digit. Bytes from 0x80 up sort after ASCII, so the name lands behind zeta.txt.
  for (const char* n : {"b.txt", "A.txt", "a.md", "zeta.txt", "\xC4\x83n.txt"}) write_file(dir / n, "x");
  write_file(dir / "sub" / "Aa.txt", "x");
  auto got = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(got.has_value());
  // The keys are a.md, a.txt, aa.txt and so on. The dot sorts before letters, which puts A.txt
  // ahead of Aa.txt, and the file from the sub folder is merged into the one order instead of
  // being grouped by folder.
  EXPECT_EQ(names(*got),
            (std::vector<std::string>{"a.md", "A.txt", "Aa.txt", "b.txt", "zeta.txt", "\xC4\x83n.txt"}));
}

TEST(ListFiles, EqualKeysKeepWalkOrder) {
  auto dir = make_dir("stable");
  // Both names give the key notes.txt, so the sort has nothing to decide and must leave the two as
  // the walk met them. An unstable sort could swap them.
  write_file(dir / "Notes.txt", "x");
  write_file(dir / "sub" / "notes.txt", "x");
  // The walk follows the order the system delivers entries in; read it the same way.
  std::vector<std::string> expected;
  DIR* d = ::opendir(dir.c_str());
  // If the system delivers "sub" before "Notes.txt", the nested file is expected first, because
  // the walk enters a folder at the point where it meets it.
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "Notes.txt") expected.push_back((dir / "Notes.txt").string());
    if (n == "sub") expected.push_back((dir / "sub" / "notes.txt").string());
  }
  ::closedir(d);
  auto got = jan_fs::jan_list_files(dir.string(), true);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((std::vector<std::string>{(*got)[0].path, (*got)[1].path}), expected);
}

TEST(ListFiles, PathsJoinTheFolderAsSent) {
  auto base = make_dir("joined");
  write_file(base / "docs" / "a.txt", "x");
  write_file(base / "docs" / "sub" / "b.txt", "x");
  // The folders below are relative, so they need a known working directory. The change applies to
  // the whole process, not just to this test.
  fs::current_path(base);
  // A relative folder gives relative paths, and a trailing slash is not doubled: both spellings
  // lead to docs/a.txt.
  for (const char* folder : {"docs", "docs/"}) {
    auto got = jan_fs::jan_list_files(folder, true);
    ASSERT_TRUE(got.has_value()) << folder;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].path, "docs/a.txt") << folder;
    EXPECT_EQ((*got)[1].path, "docs/sub/b.txt") << folder;
  }
}

TEST(ListFiles, NonUtf8NameIsReplaced) {
  auto dir = make_dir("bytes");
  // 0xE9 on its own is not valid UTF-8, yet Linux accepts it in a file name. The record is sent as
  // JSON text, so the byte is replaced in the name and in the path alike.
  write_file(dir / "caf\xE9.txt", "x");
  auto got = jan_fs::jan_list_files(dir.string(), false);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ((*got)[0].path, dir.string() + "/caf\xEF\xBF\xBD.txt");
}

TEST(ListFiles, UnreadableSubFolderIsSkipped) {
  auto dir = make_dir("locked");
  write_file(dir / "ok.txt", "x");
  write_file(dir / "closed" / "hidden.txt", "x");
  write_file(dir / "open" / "deeper.txt", "x");
  // With no permissions left the folder cannot be opened, except by root, who ignores the bits;
  // hence the unprivileged run below.
  fs::permissions(dir / "closed", fs::perms::none);
  // The check may run in a forked child, so its outcome has to come back as a single string. A
  // failure of the listing is folded into the same string and would show up in the comparison.
  auto got = jan_fs_fixtures::run_unprivileged(dir, [&] {
    auto files = jan_fs::jan_list_files(dir.string(), true);
    if (!files) return "error: " + files.error();
    std::string joined;
    for (const auto& f : *files) joined += f.name + ";";
    return joined;
  });
  // The permissions are restored before the assertions, since a failing ASSERT leaves the test at
  // once and would leave behind a folder that an ordinary user cannot empty.
  fs::permissions(dir / "closed", fs::perms::owner_all);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "deeper.txt;ok.txt;");
}

TEST(ListFiles, ErrorTexts) {
  auto dir = make_dir("errors");
  write_file(dir / "file.txt", "x");
  struct Case {
    std::string path;
    std::string want;
  };
  // The empty path and the one with a zero byte are both reported as a folder that does not exist.
  // The explicit length of 3 keeps the zero byte and the "b", and the error text must repeat them
  // instead of stopping at the zero.
  const std::vector<Case> cases = {
      {(dir / "file.txt").string(), "Đường dẫn không phải thư mục: " + (dir / "file.txt").string()},
      {(dir / "missing").string(), "Thư mục không tồn tại: " + (dir / "missing").string()},
      {"", "Thư mục không tồn tại: "},
      {std::string("a\0b", 3), "Thư mục không tồn tại: " + std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto got = jan_fs::jan_list_files(c.path, true);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.want);
  }
}

// Builds an invocation with arguments and no responder of its own; the test of the answers adds
// one.
shell::Invocation call(platform::Value args) {
  shell::Invocation inv;
  inv.command = "jan_list_files";
  inv.payload.json = std::move(args);
  return inv;
}

TEST(ListFilesCommand, RepliesWithRecordsInDeclaredKeyOrder) {
  auto dir = make_dir("cmd");
  write_file(dir / "x.md", "abc");
  auto inv = call({{"folderPath", dir.string()}, {"recursive", false}});
  auto got = quorbin_lib::cmd_jan_list_files(inv);
  ASSERT_TRUE(got.has_value()) << got.error();
  platform::Value want = platform::Value::array();
  want.push_back({{"name", "x.md"},
                  {"path", (dir / "x.md").string()},
                  {"size_bytes", 3},
                  {"extension", "md"},
                  {"is_dir", false}});
  // The dumped texts are compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(got->dump(), want.dump());
}

// Answered the way the dispatcher answers a task: the command's result goes to the
// responder. A large listing answers by itself first (to hand its memory back); either way the
// page gets the whole listing, in order, exactly once.
TEST(ListFilesCommand, SmallAndLargeListingsAnswerTheSameRecordsOnce) {
  for (const int count : {3, 2500}) {
    auto dir = make_dir("answer-" + std::to_string(count));
    // The names are created with falling numbers (n3, n2, n1), so a listing that merely kept the
    // order of creation would not be sorted.
    for (int i = 0; i < count; ++i) write_file(dir / ("n" + std::to_string(count - i) + ".txt"), "ab");
    write_file(dir / "skip.png", "x");
    auto want = jan_fs::jan_list_files(dir.string(), false);
    ASSERT_TRUE(want.has_value());
    ASSERT_EQ(want->size(), static_cast<std::size_t>(count));

    std::vector<std::pair<bool, std::string>> answers;
    auto inv = call({{"folderPath", dir.string()}, {"recursive", false}});
    // Each answer is recorded, not just the last, so a second one would make the count below fail.
    inv.responder =
        shell::Responder([&](bool ok, std::string payload) { answers.emplace_back(ok, payload); });
    // The command gets the same responder that its result is then passed to. For a large listing
    // the command has already answered, and this second response must have no effect.
    inv.responder.respond(quorbin_lib::cmd_jan_list_files(inv));
    // The responder is dropped before the count, so an answer sent on its destruction would be
    // counted too.
    inv.responder = shell::Responder();
    ASSERT_EQ(answers.size(), 1u) << count;
    EXPECT_TRUE(answers[0].first);
    EXPECT_EQ(answers[0].second, platform::to_json_text(platform::decode::encode(*want))) << count;
  }
}

// The command's own budget: 20 links and 200 files would make 1,684,200 records and a reply of
// some 300 MB; the listing stops at 64 MiB instead.
TEST(ListFilesCommand, ALinkFarmStopsAtTheListingBudget) {
  // Three levels of 20 links make 1 + 20 + 400 + 8000 = 8421 folders, each showing the same 200
  // files. The error names the reply size, so that limit is reached before the one on entries.
  const auto dir = link_farm("farm-cmd", 20, 200);
  auto inv = call({{"folderPath", dir.string()}, {"recursive", true}});
  auto got = quorbin_lib::cmd_jan_list_files(inv);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "Folder listing too large: the files under " + dir.string() +
                " would make a reply of more than 67108864 bytes, the most one listing may send");
}

TEST(ListFilesCommand, ArgumentErrorsComeFirst) {
  struct Case {
    platform::Value args;
    std::string want;
  };
  // The folder /nonexistent would give an error of its own. Getting the argument error instead
  // shows that all arguments are decoded before the folder is looked at. With nothing sent, the
  // first declared argument is the one named.
  const std::vector<Case> cases = {
      {platform::Value::object(),
       "invalid args `folderPath` for command `jan_list_files`: command jan_list_files missing required key "
       "folderPath"},
      {{{"folderPath", "/nonexistent"}},
       "invalid args `recursive` for command `jan_list_files`: command jan_list_files missing required key "
       "recursive"},
      {{{"folderPath", "/nonexistent"}, {"recursive", "yes"}},
       "invalid args `recursive` for command `jan_list_files`: invalid type: string \"yes\", expected a "
       "boolean"},
      {{{"folderPath", 3}, {"recursive", true}},
       "invalid args `folderPath` for command `jan_list_files`: invalid type: integer `3`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto inv = call(c.args);
    auto got = quorbin_lib::cmd_jan_list_files(inv);
    ASSERT_FALSE(got.has_value()) << c.args.dump();
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
