// The code-file commands against real files in the sandbox's home folder.
#include "code_files_local/commands.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "code_files_local/store_dir.hpp"
#include "lib/cmd_code_files.hpp"
#include "platform/json.hpp"
#include "support/env_restore.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cfl = code_files_local;
using testing_support::read_file;
using testing_support::write_file;

// HOME is read at each call, so the path follows a test that changes HOME.
fs::path store() { return fs::path(std::getenv("HOME")) / ".scrivlo-desktop" / "code-files"; }

// The arguments go into the JSON unescaped, so quotes or backslashes in them would break the
// record. Bytes that are not UTF-8 reach the file as given, which the encoding test relies on.
// Language "py" and code "x" are fixed, and later checks expect them.
std::string record(const std::string& id, const std::string& name, const std::string& updated,
                   const std::string& created = "2020-01-01T00:00:00Z") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","language":"py","code":"x","created_at":")" +
         created + R"(","updated_at":")" + updated + R"("})";
}

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// content.
std::vector<std::string> ids(const std::vector<cfl::LocalCodeFileMeta>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

// Names in the order the folder's enumeration yields them.
std::vector<std::string> enumeration_order(const fs::path& dir) {
  // Hidden names are kept, so a leftover temporary file shows up in the checks. The folder has to
  // exist.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// Sorted, so that a test can compare the folder's whole content without depending on the file
// system's order.
std::vector<std::string> folder_names(const fs::path& dir) {
  auto names = enumeration_order(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The values follow the order id, name, language, code. An id of nullopt asks for a new record.
// The language "python" differs from the "py" of record(), which sets saved records apart from
// planted ones.
cfl::SaveLocalFileRequest req(std::optional<std::string> id, std::string name = "Main",
                              std::string code = "print(1)") {
  return {std::move(id), std::move(name), "python", std::move(code)};
}

// Fills in just the command name and the JSON arguments; the rest of the invocation keeps its
// defaults.
shell::Invocation call(std::string command, platform::Value args) {
  shell::Invocation inv;
  inv.command = std::move(command);
  inv.payload.json = std::move(args);
  return inv;
}

TEST(CodeFileList, NewStoreIsEmptyAndCreated) {
  // Holds only while no earlier test of the same process has made the store, because main sets
  // HOME once for the whole process.
  ASSERT_FALSE(fs::exists(store().parent_path()));
  auto list = cfl::list_local_code_files();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  // Listing creates the missing folder as a side effect.
  EXPECT_TRUE(fs::is_directory(store()));
}

TEST(CodeFileList, SkipsWhatIsNotARecordAndReportsStoredIdAndSize) {
  fs::create_directories(store());
  write_file(store() / "good.json", record("inner-id", "Good", "2024-01-01T00:00:00Z"));
  // This and the other misnamed files hold complete records, so only their names can keep them
  // out. Here it is the upper-case extension.
  write_file(store() / "CAPS.JSON", record("caps", "n", "2024-01-01T00:00:00Z"));
  write_file(store() / "more.json.bak", record("bak", "n", "2024-01-01T00:00:00Z"));
  // A name that is nothing but ".json" has no extension by the rules of std::filesystem.
  write_file(store() / ".json", record("dot", "n", "2024-01-01T00:00:00Z"));
  // The right name, but a folder.
  fs::create_directories(store() / "folder.json");
  // The byte 0xE9 opens a three-byte UTF-8 sequence that the quote after it breaks off.
  write_file(store() / "latin1.json", "{\"id\":\"l\xe9\"}");
  // Valid JSON without the fields of a record.
  write_file(store() / "other.json", R"({"hello":"world"})");
  write_file(store() / "noext", record("noext", "n", "2024-01-01T00:00:00Z"));
  write_file(store() / ".good.json.tmp-abcdefghij", record("tmp", "n", "2024-01-01T00:00:00Z"));
  auto list = cfl::list_local_code_files();
  ASSERT_TRUE(list) << list.error();
  // The id comes from inside the record: the file name would have given "good".
  ASSERT_EQ(ids(*list), std::vector<std::string>{"inner-id"});
  EXPECT_EQ((*list)[0].name, "Good");
  // The size is that of the whole file, not of the code, which is a single byte here.
  EXPECT_EQ((*list)[0].size_bytes, fs::file_size(store() / "good.json"));
}

TEST(CodeFileList, NewestFirstAndTiesKeepTheFolderOrder) {
  fs::create_directories(store());
  write_file(store() / "old.json", record("old", "o", "2023-01-01T00:00:00Z"));
  // Five records with the same time, so an unstable sort has a chance to show.
  for (const char* id : {"t1", "t2", "t3", "t4", "t5"})
    write_file(store() / (std::string(id) + ".json"), record(id, "t", "2024-06-01T10:00:00Z"));
  write_file(store() / "new.json", record("new", "n", "2025-01-01T00:00:00Z"));
  std::vector<std::string> expected = {"new"};
  // The order is read after the last write, since adding a file may change it. Cutting the five
  // characters of ".json" turns "t3.json" into "t3".
  for (const auto& name : enumeration_order(store()))
    if (name[0] == 't') expected.push_back(name.substr(0, name.size() - 5));
  expected.push_back("old");
  auto list = cfl::list_local_code_files();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), expected);
}

TEST(CodeFileList, AFileAtTheStorePathCannotBeEnumerated) {
  // The parent exists and the store's own name is taken by a file, so the error expected is the
  // one for reading the folder, not the one for creating it.
  fs::create_directories(store().parent_path());
  write_file(store(), "not a folder");
  auto list = cfl::list_local_code_files();
  ASSERT_FALSE(list);
  // rfind with position 0 matches at the start only, so this tests the prefix and leaves the
  // system's reason after it open.
  EXPECT_EQ(list.error().rfind("Cannot read code-files directory: ", 0), 0u) << list.error();
  EXPECT_EQ(read_file(store()), "not a folder");
}

TEST(CodeFileSave, WithoutIdCreatesARecordWithANewId) {
  auto saved = cfl::save_local_code_file(req(std::nullopt));
  ASSERT_TRUE(saved) << saved.error();
  // Two groups of lower-case hex digits joined by one dash.
  EXPECT_TRUE(std::regex_match(saved->id, std::regex(R"([0-9a-f]+-[0-9a-f]+)"))) << saved->id;
  // A new record carries one and the same time in both fields.
  EXPECT_EQ(saved->created_at, saved->updated_at);
  EXPECT_EQ(saved->name, "Main");
  const fs::path file = store() / (saved->id + ".json");
  // The bytes on disk are exactly what record_text gives for the returned record.
  EXPECT_EQ(read_file(file), *cfl::record_text(*saved));
  // Replaced atomically: nothing but the record is left in the folder.
  EXPECT_EQ(folder_names(store()), std::vector<std::string>{saved->id + ".json"});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this expects 0644, the mode of an ordinary new file, and not the 0600 that
  // mkstemp gives a temporary one.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(CodeFileSave, WithAnUnknownIdCreatesThatRecord) {
  auto saved = cfl::save_local_code_file(req("my-id"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, "my-id");
  EXPECT_EQ(saved->created_at, saved->updated_at);
  EXPECT_TRUE(fs::exists(store() / "my-id.json"));
}

TEST(CodeFileSave, KeepsTheStoredCreatedAtVerbatim) {
  fs::create_directories(store());
  // "long ago" is no timestamp, so it survives only if the save copies the stored text without
  // parsing it.
  write_file(store() / "k.json", record("k", "Old", "2020-01-01T00:00:00Z", "long ago"));
  auto saved = cfl::save_local_code_file(req("k", "New", "print(2)"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->created_at, "long ago");
  EXPECT_EQ(saved->name, "New");
  EXPECT_EQ(saved->code, "print(2)");
  EXPECT_NE(saved->updated_at, "2020-01-01T00:00:00Z");
  auto read = cfl::read_local_code_file("k");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->created_at, "long ago");
  EXPECT_EQ(read->name, "New");
}

TEST(CodeFileSave, ADamagedRecordIsReplacedWithAFreshCreatedAt) {
  fs::create_directories(store());
  // Text that does not parse has no created_at to carry over, and it must not make the save fail.
  write_file(store() / "d.json", "{ broken");
  auto saved = cfl::save_local_code_file(req("d"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->created_at, saved->updated_at);
  EXPECT_TRUE(cfl::read_local_code_file("d"));
}

TEST(CodeFileSave, InvalidIdsWriteNothing) {
  // The length 6 is needed for the last id: built from the pointer alone, the string would end at
  // the NUL and be the valid id "nul".
  for (std::string id : {std::string("a/b"), std::string("../escape"), std::string("nul\0id", 6)}) {
    auto saved = cfl::save_local_code_file(req(id));
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error().rfind("Cannot write file: ", 0), 0u) << saved.error();
  }
  // The store itself exists by now; the refused saves just put nothing in it.
  EXPECT_TRUE(folder_names(store()).empty());
  // Joined to the store's path, "../escape" would have named this file.
  EXPECT_FALSE(fs::exists(store().parent_path() / "escape.json"));
}

TEST(CodeFileSave, DotsOnlyIdStaysInTheStore) {
  auto saved = cfl::save_local_code_file(req(".."));
  ASSERT_TRUE(saved) << saved.error();
  // ".." plus ".json" gives "...json", an ordinary file name that leads out of no folder.
  EXPECT_TRUE(fs::is_regular_file(store() / "...json"));
  auto read = cfl::read_local_code_file("..");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, "..");
}

TEST(CodeFileSave, AWriteFailureIsReported) {
  // A folder under the record's name cannot be replaced by a file.
  fs::create_directories(store() / "taken.json");
  auto saved = cfl::save_local_code_file(req("taken"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Cannot write file: ", 0), 0u) << saved.error();
  // The message has to go on after the prefix, with the reason.
  EXPECT_GT(saved.error().size(), std::string("Cannot write file: ").size());
}

TEST(CodeFileSave, ReadersNeverMeetAHalfWrittenRecord) {
  // The record exists before the writer starts, so a read that fails later cannot be put down to a
  // missing file.
  ASSERT_TRUE(cfl::save_local_code_file(req("big", "v", std::string(256 << 10, 'a'))));
  std::atomic<bool> stop = false;
  // Each round changes the letter and the length (262144 to 262243 bytes), so successive records
  // differ in both.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      cfl::save_local_code_file(
          req("big", "v", std::string((256 << 10) + i % 100, static_cast<char>('a' + i % 26))));
  });
  // Failures are counted, not asserted: an ASSERT would return while the thread is still joinable,
  // and destroying such a thread ends the process.
  int failures = 0;
  for (int i = 0; i < 150; ++i) {
    if (!cfl::read_local_code_file("big")) ++failures;
    if (i % 10 == 0) {
      auto list = cfl::list_local_code_files();
      // Exactly one entry: a temporary file of the running save must not be listed.
      if (!list || list->size() != 1) ++failures;
    }
  }
  // The writer loops until it sees this, so it has to come before the join.
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
}

TEST(CodeFileRead, ReturnsTheRecordAsStored) {
  fs::create_directories(store());
  // File name and stored id differ on purpose: the file name finds the record, and the stored id
  // is returned unchanged.
  write_file(store() / "file-name.json", record("stored-id", "N", "2024-01-01T00:00:00Z"));
  auto read = cfl::read_local_code_file("file-name");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, "stored-id");
  EXPECT_EQ(read->code, "x");
}

TEST(CodeFileReadAndRename, MissingOrInvalidIdsAreNotFound) {
  // An id that is merely absent and ids that would leave the store get the same answer, with the
  // id repeated as it was given.
  for (const std::string id : {"nope", "../x", "a/b"}) {
    auto read = cfl::read_local_code_file(id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "File not found: " + id);
    auto renamed = cfl::rename_local_code_file(id, "n");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "File not found: " + id);
  }
  // Looking for a record creates none, though the store folder is there afterwards.
  EXPECT_TRUE(folder_names(store()).empty());
}

TEST(CodeFileReadAndRename, DamagedRecordsUseTheirOwnPrefixes) {
  fs::create_directories(store());
  // This parses as JSON but lacks the other fields, so the file is found and the failure is one of
  // content.
  write_file(store() / "bad.json", R"({"id":"bad"})");
  auto read = cfl::read_local_code_file("bad");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("Invalid file data: ", 0), 0u) << read.error();
  auto renamed = cfl::rename_local_code_file("bad", "n");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().rfind("Invalid data: ", 0), 0u) << renamed.error();
  // A rename that fails leaves the damaged file as it was.
  EXPECT_EQ(read_file(store() / "bad.json"), R"({"id":"bad"})");
}

TEST(CodeFileReadAndRename, ARecordThatIsNotUtf8IsNotFound) {
  fs::create_directories(store());
  // In order: a lead byte with nothing after it, a byte that UTF-8 never uses, an overlong form of
  // "/", an encoded surrogate, and a three-byte sequence cut after two bytes.
  for (const std::string bad : {"\xe9", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82"}) {
    const std::string text = record("enc", "caf" + bad, "2024-01-01T00:00:00Z");
    write_file(store() / "enc.json", text);
    auto read = cfl::read_local_code_file("enc");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "File not found: enc");
    auto renamed = cfl::rename_local_code_file("enc", "n");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "File not found: enc");
    // The rename must not write the text back with the bad bytes replaced.
    EXPECT_EQ(read_file(store() / "enc.json"), text);
  }
}

TEST(CodeFileRename, ChangesNameAndUpdatedAtOnly) {
  fs::create_directories(store());
  // This record starts out older than "later", so its first place in the final listing shows that
  // the rename moved it up.
  write_file(store() / "r.json", record("r", "Before", "2020-05-05T05:05:05Z", "2019-01-01T00:00:00Z"));
  write_file(store() / "later.json", record("later", "L", "2020-06-01T00:00:00Z"));
  // An empty name is accepted and stored.
  auto meta = cfl::rename_local_code_file("r", "");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->id, "r");
  EXPECT_EQ(meta->name, "");
  EXPECT_EQ(meta->language, "py");
  EXPECT_EQ(meta->created_at, "2019-01-01T00:00:00Z");
  EXPECT_NE(meta->updated_at, "2020-05-05T05:05:05Z");
  // Timestamps of this form sort as text in time order. The check needs a system clock that is not
  // behind the literal.
  EXPECT_GE(meta->updated_at, "2026-01-01T00:00:00Z");
  // The size is measured on the rewritten file, whose name and time have changed.
  EXPECT_EQ(meta->size_bytes, fs::file_size(store() / "r.json"));
  auto read = cfl::read_local_code_file("r");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code, "x");
  EXPECT_EQ(read->name, "");
  auto list = cfl::list_local_code_files();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"r", "later"}));
}

TEST(CodeFileDelete, TwiceSucceedsAndInvalidIdsRemoveNothing) {
  ASSERT_TRUE(cfl::save_local_code_file(req("gone")));
  EXPECT_TRUE(cfl::delete_local_code_file("gone"));
  EXPECT_FALSE(fs::exists(store() / "gone.json"));
  // A record that is already gone counts as deleted.
  EXPECT_TRUE(cfl::delete_local_code_file("gone"));
  // "../outside" would name a file beside the store.
  write_file(store().parent_path() / "outside.json", "keep");
  // An id that leads out of the store also reports success, so only the file's content shows that
  // nothing was removed.
  EXPECT_TRUE(cfl::delete_local_code_file("../outside"));
  EXPECT_EQ(read_file(store().parent_path() / "outside.json"), "keep");
}

TEST(CodeFileDelete, ALinkIsRemovedNotItsTarget) {
  fs::create_directories(store());
  const fs::path target = testing_support::make_dir("elsewhere") / "t.json";
  write_file(target, record("t", "T", "2024-01-01T00:00:00Z"));
  fs::create_symlink(target, store() / "link.json");
  EXPECT_TRUE(cfl::delete_local_code_file("link"));
  // is_symlink looks at the entry itself, where exists would follow the link to its target.
  EXPECT_FALSE(fs::is_symlink(store() / "link.json"));
  EXPECT_TRUE(fs::exists(target));
}

TEST(CodeFileDelete, AFolderAtTheRecordPathIsAnError) {
  // Unlike a missing record, an entry that is there but cannot be removed as a file has to be
  // reported.
  fs::create_directories(store() / "dir.json");
  auto r = cfl::delete_local_code_file("dir");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Cannot delete file: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(store() / "dir.json"));
}

// Record names that lead to no file a save could have written: a device that never ends, a
// FIFO that no writer ever opens, a file beyond the size of a record. Each is an unreadable
// record: read and rename find nothing, a listing skips it, a save starts the record afresh;
// none waits or reads without end.
struct HostileEntry {
  // Also the name of the test case, so it may hold only letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas given for it cannot capture anything.
  void (*make)(const fs::path& at);
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const HostileEntry& e, std::ostream* os) { *os << e.name; }

class CodeFileHostileEntry : public testing::TestWithParam<HostileEntry> {};

TEST_P(CodeFileHostileEntry, IsAnUnreadableRecord) {
  fs::create_directories(store());
  // Shows that the listing passes over the odd entry and still returns the records beside it.
  write_file(store() / "good.json", record("good", "G", "2024-01-01T00:00:00Z"));
  const fs::path entry = store() / "x.json";
  GetParam().make(entry);
  struct stat before {};
  // lstat describes a link itself; stat would report the device or FIFO behind it.
  ASSERT_EQ(::lstat(entry.c_str(), &before), 0);

  auto read = cfl::read_local_code_file("x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "File not found: x");
  auto renamed = cfl::rename_local_code_file("x", "n");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "File not found: x");
  auto list = cfl::list_local_code_files();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids(*list), std::vector<std::string>{"good"});
  struct stat after {};
  ASSERT_EQ(::lstat(entry.c_str(), &after), 0);
  // The same inode means that read, rename and list neither replaced nor recreated the entry.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // The save comes last because it puts a regular record in the entry's place.
  auto saved = cfl::save_local_code_file(req("x"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->created_at, saved->updated_at);
  // Had the save written through a link to /dev/null, reading the entry back would give nothing.
  EXPECT_EQ(read_file(entry), *cfl::record_text(*saved));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, CodeFileHostileEntry,
    testing::Values(
        HostileEntry{"LinkToDevZero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
        HostileEntry{"LinkToDevNull", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }},
        HostileEntry{"Fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        HostileEntry{"LinkToAFifo",
                     [](const fs::path& at) {
                       // The FIFO lies outside the store, so the store holds just the link to it.
                       const fs::path fifo = testing_support::make_dir("fifos") / "f";
                       ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                       fs::create_symlink(fifo, at);
                     }},
        // Sparse: the size is there without the disk space.
        HostileEntry{"FileBeyondTheRecordBound",
                     [](const fs::path& at) {
                       write_file(at, record("x", "big", "2030-01-01T00:00:00Z"));
                       // One byte more than the bound allows; the part added to the text reads as
                       // zeros.
                       fs::resize_file(at, cfl::kMaxRecordBytes + 1);
                     }}),
    [](const testing::TestParamInfo<HostileEntry>& info) { return std::string(info.param.name); });

// Files may grow to `bytes` at most while it lives; a write beyond fails with EFBIG.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process, so it is ignored before the limit is set, and it stays
  // ignored afterwards. The limit covers all files the process writes, so keep the scope short.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    rlimit lim{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

TEST(CodeFileStore, TheFolderCommandGivesThePathAsText) {
  auto dir = cfl::get_local_code_files_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, store().string());
  EXPECT_TRUE(fs::is_directory(store()));
  // Bytes of the home folder that are not UTF-8 come back replaced.
  const std::string home = std::getenv("HOME");
  // The byte 0xFF never occurs in UTF-8, but a Linux file name may contain it.
  const std::string odd = home + "/h\xff";
  ::setenv("HOME", odd.c_str(), 1);
  auto replaced = cfl::get_local_code_files_dir();
  ::setenv("HOME", home.c_str(), 1);
  // HOME is already restored here, so a failed assertion cannot leave the odd folder in place.
  ASSERT_TRUE(replaced) << replaced.error();
  // The one bad byte becomes one U+FFFD in the text, while the folder on disk keeps the raw byte,
  // as the next check shows.
  EXPECT_EQ(*replaced, home + "/h\uFFFD/.scrivlo-desktop/code-files");
  EXPECT_TRUE(fs::is_directory(odd + "/.scrivlo-desktop/code-files"));
}

TEST(CodeFileStore, AStoreFolderThatCannotBeCreatedEndsEveryCommand) {
  // A file in the parent's place makes creating the folder below it fail with ENOTDIR, number 20
  // on Linux.
  write_file(store().parent_path(), "a plain file where the data folder should be");
  const std::string expected = "Cannot create code-files directory: Not a directory (os error 20)";
  EXPECT_EQ(cfl::get_local_code_files_dir().error(), expected);
  EXPECT_EQ(cfl::list_local_code_files().error(), expected);
  // The folder is prepared before the record is written, so a save reports this error and not its
  // own "Cannot write file".
  EXPECT_EQ(cfl::save_local_code_file(req(std::nullopt)).error(), expected);
  EXPECT_EQ(cfl::read_local_code_file("x").error(), expected);
  EXPECT_EQ(cfl::rename_local_code_file("x", "n").error(), expected);
  EXPECT_EQ(cfl::delete_local_code_file("x").error(), expected);
}

TEST(CodeFileStore, WithoutAHomeFolderEveryCommandFailsAndNothingIsCreated) {
  // A user with no entry in the user database and no HOME has no home folder; the check
  // runs in a child so the test process keeps its own user.
  const uid_t nobody_known = 54321;
  // With an entry in the user database a home folder could still be found after HOME is unset, and
  // the test would prove nothing.
  ASSERT_EQ(::getpwuid(nobody_known), nullptr);
  // An empty working folder, so that a store created at a relative path would be noticed below.
  const fs::path cwd = testing_support::make_dir("cwd");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Changing the user needs privileges. The exit code 100 cannot be taken for a result, because
    // the six bits below add up to 63 at most.
    if (::chdir(cwd.c_str()) != 0 || ::setuid(nobody_known) != 0) ::_exit(100);
    ::unsetenv("HOME");
    const std::string expected = "Cannot determine home directory";
    int bad = 0;
    // Each command has a bit of its own: if list and read answered otherwise, the child would exit
    // with 2 + 8 = 10.
    if (cfl::get_local_code_files_dir().error() != expected) bad |= 1;
    if (cfl::list_local_code_files().error() != expected) bad |= 2;
    if (cfl::save_local_code_file(req(std::nullopt)).error() != expected) bad |= 4;
    if (cfl::read_local_code_file("x").error() != expected) bad |= 8;
    if (cfl::rename_local_code_file("x", "n").error() != expected) bad |= 16;
    if (cfl::delete_local_code_file("x").error() != expected) bad |= 32;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of the commands that answered otherwise";
  EXPECT_TRUE(fs::is_empty(cwd));
  // Only the child dropped HOME, so store() still works in this process.
  EXPECT_FALSE(fs::exists(store().parent_path()));
}

TEST(CodeFileSave, TheLongestIdWhoseRecordNameFitsIsWritten) {
  // 250 bytes and ".json" make the longest name the file system takes.
  const std::string longest(250, 'l');
  // A temporary name made by lengthening the record's name would not fit here, so the save has to
  // use a separate, shorter one.
  auto saved = cfl::save_local_code_file(req(longest));
  ASSERT_TRUE(saved) << saved.error();
  auto read = cfl::read_local_code_file(longest);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, longest);
  auto renamed = cfl::rename_local_code_file(longest, "R");
  ASSERT_TRUE(renamed) << renamed.error();
  auto list = cfl::list_local_code_files();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), std::vector<std::string>{longest});
  // 251 bytes and ".json" make 256, one more than a name may have.
  auto too_long = cfl::save_local_code_file(req(longest + "x"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "Cannot write file: File name too long (os error 36)");
  EXPECT_EQ(folder_names(store()), std::vector<std::string>{longest + ".json"});
}

TEST(CodeFileWrites, AWriteThatFailsPartWayLeavesThePreviousRecord) {
  auto first = cfl::save_local_code_file(req("kept", "First", "print(1)"));
  ASSERT_TRUE(first) << first.error();
  const std::string before = read_file(store() / "kept.json");
  {
    // The room is larger than the present record but far below the 4096 characters to come, so the
    // write starts and then breaks off.
    FileSizeLimit limit(before.size() + 64);
    auto saved = cfl::save_local_code_file(req("kept", "Second", std::string(4096, 'z')));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Cannot write file: File too large (os error 27)");
    // The long name makes the record too large here, and the prefix differs from that of a save.
    auto renamed = cfl::rename_local_code_file("kept", std::string(4096, 'n'));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "Cannot write: File too large (os error 27)");
  }
  EXPECT_EQ(read_file(store() / "kept.json"), before);
  // The half-written temporary file has been removed as well.
  EXPECT_EQ(folder_names(store()), std::vector<std::string>{"kept.json"});
}

// A save killed while writing leaves its temporary file; the first store command of the
// next run removes every such file that no running save owns, and nothing else.
TEST(CodeFileStore, LeftoversOfInterruptedSavesAreRemovedAtTheFirstCommand) {
  // A process that has ended (reaped, so its id is free) and one that runs on.
  const pid_t gone = testing_support::ended_process_id();
  ASSERT_GT(gone, 0);
  // The destructor ends the child if an assertion leaves the test early.
  testing_support::WaitingChild running;
  const pid_t alive = running.pid();
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string name;
    // Whether the first command is expected to remove the file.
    bool removed;
  } cases[] = {
      {".tmp-Ab3dE6gH9jK1", true},                                 // older form, no process id
      {".tmp-" + std::to_string(gone) + "-Ab3dE6gH9jK1", true},    // its process is gone
      {".tmp-" + own + "-Ab3dE6gH9jK1", true},                     // ours, but no save of ours
      {".tmp-" + std::to_string(alive) + "-Ab3dE6gH9jK1", false},  // a save that still runs
      {".tmpfile", false},                                         // not a temporary file
      {".tmp-note", false},                                        // nor a form a save writes
      {"tmp-" + own + "-Ab3dE6gH9jK1", false},                     // nor this
      {"keep.json", false},                                        // a record
  };
  fs::create_directories(store());
  for (const auto& c : cases)
    write_file(store() / c.name, c.name == "keep.json" ? record("keep", "k", "2021") : "x");
  // The first store command of this process, and so the one that clears leftovers. An earlier
  // command in the same process would spoil the test.
  ASSERT_TRUE(cfl::list_local_code_files());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(store() / c.name), c.removed) << c.name;
  // From here on the id in the kept temporary name belongs to no process, so a second clearing
  // would remove that file too.
  running.stop();

  // Saves of this process leave nothing behind, and a later command removes nothing more.
  ASSERT_TRUE(cfl::save_local_code_file(req(std::string("n1"))));
  ASSERT_TRUE(cfl::list_local_code_files());
  // The file of the stopped child is still there, which shows that the clearing ran only once. The
  // names are listed in byte order, as folder_names() sorts them.
  EXPECT_EQ(folder_names(store()),
            (std::vector<std::string>{".tmp-" + std::to_string(alive) + "-Ab3dE6gH9jK1", ".tmp-note",
                                      ".tmpfile", "keep.json", "n1.json", "tmp-" + own + "-Ab3dE6gH9jK1"}));
}

// An id may look like a temporary file's name; its record still ends in ".json", and the
// next process's first command must keep it. The saves run in a child, so that this test
// process meets the folder for the first time after them, as the next run of the host does.
TEST(CodeFileStore, RecordsWhoseIdsLookLikeTemporaryNamesOutliveTheirProcess) {
  const pid_t gone = testing_support::ended_process_id();
  ASSERT_GT(gone, 0);
  // Taken before the fork, so the ids carry the number of the process that later does the
  // clearing, not that of the child that saves them.
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> table = {
      ".tmp-x",
      ".tmp-999999-kept",
      ".tmp-",
      ".tmp-0-x",
      ".tmp-Ab3dE6gH9jK1",                               // a leftover's older form
      ".tmp-" + std::to_string(gone) + "-Ab3dE6gH9jK1",  // a leftover's form, process gone
      ".tmp-" + own + "-Ab3dE6gH9jK1",                   // ... of the next process's id
      ".tmp-" + own + "-Ab3dE6gH9jK1.json",              // a record name made an id
  };
  // A home folder of its own gives the test an empty store; the old HOME returns when the scope
  // ends.
  testing_support::EnvRestore home("HOME", testing_support::make_dir("next-run").c_str());
  const pid_t saver = ::fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    // Counts the failed saves, at most the eight of the table, so the number fits an exit status.
    int bad = 0;
    for (const auto& id : table)
      if (!cfl::save_local_code_file(req(id, "N " + id, "code of " + id))) ++bad;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(saver, &status, 0), saver);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "saves that failed";

  // The first store command in this process, hence the one that would remove a record mistaken for
  // a leftover.
  auto list = cfl::list_local_code_files();
  ASSERT_TRUE(list) << list.error();
  auto listed = ids(*list);
  // Both sides are sorted because the order by time does not matter here.
  std::sort(listed.begin(), listed.end());
  auto expected = table;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (const auto& id : table) {
    auto read = cfl::read_local_code_file(id);
    ASSERT_TRUE(read) << id << ": " << read.error();
    EXPECT_EQ(read->code, "code of " + id);
    auto renamed = cfl::rename_local_code_file(id, "R " + id);
    ASSERT_TRUE(renamed) << id << ": " << renamed.error();
    EXPECT_EQ(renamed->name, "R " + id);
  }
  std::vector<std::string> files;
  // Adding ".json" keeps the sorted order: where one id begins another, the longer one goes on
  // with a letter, a digit or ".json", none of which sorts before the added dot.
  for (const auto& id : expected) files.push_back(id + ".json");
  EXPECT_EQ(folder_names(store()), files);
}

TEST(CodeFileCommands, ArgumentsAreDecodedBeforeTheStoreIsTouched) {
  // Each row breaks one argument: it is absent, null, of the wrong type or incomplete. The last
  // row's list has three values where a request takes four.
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  } cases[] = {
      {"read_local_code_file", "{}", "id"},
      {"read_local_code_file", R"({"id":null})", "id"},
      {"delete_local_code_file", R"({"id":5})", "id"},
      {"rename_local_code_file", R"({"newName":"x"})", "id"},
      {"rename_local_code_file", R"({"id":"a","newName":null})", "newName"},
      {"save_local_code_file", R"({"req":{"name":"n","language":"l"}})", "req"},
      {"save_local_code_file", R"({"req":["n","l","c"]})", "req"},
  };
  for (const auto& c : cases) {
    auto inv = call(c.command, platform::Value::parse(c.args));
    shell::CommandResult r;
    std::string cmd = c.command;
    if (cmd == "read_local_code_file")
      r = quorbin_lib::cmd_read_local_code_file(inv);
    else if (cmd == "delete_local_code_file")
      r = quorbin_lib::cmd_delete_local_code_file(inv);
    else if (cmd == "rename_local_code_file")
      r = quorbin_lib::cmd_rename_local_code_file(inv);
    else
      r = quorbin_lib::cmd_save_local_code_file(inv);
    ASSERT_FALSE(r) << c.command << " " << c.args;
    // The error has to name both the command and the argument at fault.
    EXPECT_NE(r.error().find(c.command), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
  }
  // A command that reached the store would have created its folder, so its absence shows that
  // decoding failed first.
  EXPECT_FALSE(fs::exists(store().parent_path()));
}

TEST(CodeFileCommands, RoundTripThroughTheHandlers) {
  // The request may also come as a list in the order id, name, language, code, with null for a new
  // id. The delimiter j is needed because the code contains the characters that would end a plain
  // raw string.
  auto save_inv =
      call("save_local_code_file", platform::Value::parse(R"j({"req":[null,"A","go","fmt.Println(1)"]})j"));
  auto saved = quorbin_lib::cmd_save_local_code_file(save_inv);
  ASSERT_TRUE(saved) << saved.error();
  // The id is generated by the save, so the later calls take it from the reply.
  const std::string id = (*saved)["id"];
  auto inv = call("rename_local_code_file", platform::Value{{"id", id}, {"newName", "B"}});
  auto renamed = quorbin_lib::cmd_rename_local_code_file(inv);
  ASSERT_TRUE(renamed) << renamed.error();
  // A result of 0 means that the text starts this way, which fixes the order of the keys and shows
  // that the code does not follow the language.
  EXPECT_EQ(platform::to_json_text(*renamed).find(R"({"id":")" + id +
                                                  R"(","name":"B","language":"go","created_at":")"),
            0u);
  auto list_inv = call("list_local_code_files", platform::Value::object());
  auto list = quorbin_lib::cmd_list_local_code_files(list_inv);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The listing returns the same object as the rename, with equal time and size.
  EXPECT_EQ((*list)[0], *renamed);
  auto del_inv = call("delete_local_code_file", platform::Value{{"id", id}});
  auto deleted = quorbin_lib::cmd_delete_local_code_file(del_inv);
  ASSERT_TRUE(deleted);
  // A successful delete answers with JSON null.
  EXPECT_TRUE(deleted->is_null());
  auto read_inv = call("read_local_code_file", platform::Value{{"id", id}});
  auto read = quorbin_lib::cmd_read_local_code_file(read_inv);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "File not found: " + id);
}

}  // namespace
