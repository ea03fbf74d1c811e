// Reading plain text files: the extension classes, the cap, the UTF-8 check and the
// error texts.
#include "jan_fs/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integration/jan_fs/unprivileged.hpp"
#include "jan_fs/base64_file.hpp"
#include "lib/cmd_jan_fs.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::text::kTextCap;
using platform::text::kTruncationNotice;

// An owned string, so that the expected texts can be joined with `+`.
std::string notice() { return std::string(kTruncationNotice); }

TEST(ReadFile, PlainTextClassesWhateverTheCase) {
  auto dir = make_dir("classes");
  const std::string body = "\xEF\xBB\xBFline one\r\nline two\n  ";  // BOM, CRLF, trailing blanks: kept
  // The names mix upper and lower case, and the body must come back byte for byte: no BOM removed,
  // no CRLF turned into LF, no trimming as there is for PDF text.
  for (const char* n : {"notes.TXT", "data.Json", "a.md", "b.csv", "c.yaml", "d.YML"}) {
    write_file(dir / n, body);
    auto got = jan_fs::jan_read_file((dir / n).string());
    ASSERT_TRUE(got.has_value()) << n << ": " << got.error();
    EXPECT_EQ(*got, body) << n;
  }
}

TEST(ReadFile, UnsupportedExtensions) {
  auto dir = make_dir("unsupported");
  write_file(dir / "report.rtf", "x");
  write_file(dir / "Makefile", "x");
  write_file(dir / "IMAGE.PNG", "x");
  write_file(dir / ".bashrc", "x");
  write_file(dir / "dir.txt" / "README", "x");  // the folder's extension does not count
  struct Case {
    std::string name;
    std::string ext;
  };
  // The message shows the extension in lower case, so "IMAGE.PNG" gives ".png". A name without an
  // extension leaves a bare ".", and the leading dot of ".bashrc" belongs to the name and starts
  // no extension.
  const std::vector<Case> cases = {
      {"report.rtf", "rtf"}, {"Makefile", ""}, {"IMAGE.PNG", "png"}, {".bashrc", ""}, {"dir.txt/README", ""}};
  for (const auto& c : cases) {
    auto got = jan_fs::jan_read_file((dir / c.name).string());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), "Định dạng ." + c.ext + " chưa được hỗ trợ đọc nội dung") << c.name;
  }
}

TEST(ReadFile, MissingFileWhateverTheExtension) {
  auto dir = make_dir("missing");
  // Existence is checked before the extension: "gone.rtf" is reported as missing, while an
  // existing "report.rtf" is reported as unsupported. "gone.pdf" shows the same for a type that
  // has its own reader.
  for (const char* n : {"gone.txt", "gone.pdf", "gone.docx", "gone.rtf", "gone"}) {
    auto path = (dir / n).string();
    auto got = jan_fs::jan_read_file(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "File không tồn tại: " + path);
  }
}

// A path of 50 MB does not come back whole: the error quotes its first 256 bytes and "…".
TEST(ReadFile, AnErrorQuotesALongPathCut) {
  const std::string path = "/nonexistent/" + std::string(50 * 1000 * 1000, 'p');
  auto got = jan_fs::jan_read_file(path);
  ASSERT_FALSE(got.has_value());
  // "/nonexistent/" takes 13 of the 256 bytes, so 243 of the 50,000,000 letters remain before the
  // ellipsis.
  EXPECT_EQ(got.error(), "File không tồn tại: " + path.substr(0, 256) + "\u2026");
  // The base64 reader words its error differently but cuts the quoted path at the same place.
  auto encoded = jan_fs::jan_read_file_base64(path);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_TRUE(encoded.error().starts_with("Cannot read '" + path.substr(0, 256) + "\u2026': "))
      << encoded.error().substr(0, 400);
}

TEST(ReadFile, CutAtTheCap) {
  auto dir = make_dir("cap");
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // The two bytes of "é" lie on either side of the cap: the first would be the last byte allowed.
  // The cut must step back before it, which leaves kTextCap - 1 letters.
  std::string straddle = std::string(kTextCap - 1, 'a') + "\xC3\xA9" + "rest";
  // A text of exactly kTextCap bytes is whole and gets no notice; one byte more brings the cut and
  // the notice. The notice comes on top of the cap and is not counted in it.
  const std::vector<Case> cases = {
      {"exact.txt", std::string(kTextCap, 'a'), std::string(kTextCap, 'a')},
      {"over.txt", std::string(kTextCap + 1, 'b'), std::string(kTextCap, 'b') + notice()},
      {"straddle.txt", straddle, std::string(kTextCap - 1, 'a') + notice()},
      {"empty.txt", "", ""},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    auto got = jan_fs::jan_read_file((dir / c.name).string());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    // Comparing sizes first shows a cut that is one byte off as two plain numbers beside the long
    // texts.
    EXPECT_EQ(got->size(), c.want.size()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ReadFile, LargeFileGivesTheSameCutAsTheWholeText) {
  // Three- and four-byte characters fall across every read boundary of a large file.
  std::string text;
  while (text.size() < 3'000'000) text += "Vi\xE1\xBB\x87t \xF0\x9F\x98\x80 ng\xE1\xBB\xAF\n";
  // The repeated unit has 18 bytes, so the loop above stops after 166,667 rounds, at 3,000,006
  // bytes.
  auto p = make_dir("large") / "big.md";
  write_file(p, text);
  auto got = jan_fs::jan_read_file(p.string());
  ASSERT_TRUE(got.has_value()) << got.error();
  // Cutting the complete text in memory is the reference. However the file is read, the result
  // must match it byte for byte, notice included.
  EXPECT_EQ(*got, platform::text::truncate_utf8(text, kTextCap));
  EXPECT_LE(got->size(), kTextCap + kTruncationNotice.size());
}

TEST(ReadFile, InvalidUtf8AnywhereFails) {
  auto dir = make_dir("invalid");
  struct Case {
    std::string name;
    std::string content;
  };
  // In order: a lone Latin-1 byte, a three-byte character that lacks its last byte at the end of
  // the file, the surrogate U+D800 written as UTF-8, and "/" in a two-byte form that UTF-8
  // forbids. The cut character fails because it is the file that ends there, unlike one split by
  // the cap, which is dropped quietly.
  const std::vector<Case> cases = {
      {"latin1.txt", "caf\xE9"},
      {"cut-at-end.txt", "ok \xE1\xBB"},
      {"surrogate.txt", "\xED\xA0\x80"},
      {"overlong.txt", "\xC0\xAF"},
      // Far beyond the cap: the whole file is still checked.
      {"late.txt", std::string(5'000'000, 'a') + "\xFF"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    auto got = jan_fs::jan_read_file((dir / c.name).string());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), "Đọc file thất bại: stream did not contain valid UTF-8") << c.name;
  }
}

TEST(ReadFile, FolderFailsTheRead) {
  auto dir = make_dir("read-errors");
  // The folder has the extension of a text file, so it passes the extension check and fails in the
  // read itself.
  make_dir("read-errors/x.md");
  // Trailing slashes and "." components do not change the file name, nor its extension.
  for (const char* tail : {"x.md", "x.md/", "x.md/.", "x.md/./"}) {
    auto got = jan_fs::jan_read_file(dir.string() + "/" + tail);
    ASSERT_FALSE(got.has_value()) << tail;
    EXPECT_EQ(got.error(), "Đọc file thất bại: Is a directory (os error 21)") << tail;
  }
  // A path whose last component is ".." has no file name, hence no extension.
  make_dir("read-errors/x.md/sub");
  auto up = jan_fs::jan_read_file(dir.string() + "/x.md/sub/..");
  ASSERT_FALSE(up.has_value());
  // The path leads to the existing folder "x.md", yet the answer is the unsupported-format text
  // with an empty extension: the path's own last component decides, and it does so before any
  // read.
  EXPECT_EQ(up.error(), "Định dạng . chưa được hỗ trợ đọc nội dung");
}

TEST(ReadFile, UnreadableFileFailsTheRead) {
  auto dir = make_dir("no-permission");
  write_file(dir / "closed.txt", "x");
  // Without permission bits even the owner is refused, but root is not, hence the detour through
  // run_unprivileged.
  fs::permissions(dir / "closed.txt", fs::perms::none);
  // The check may run in a child process, so its outcome has to come back as one string. "read: "
  // marks a read that succeeded although it should not have.
  auto got = jan_fs_fixtures::run_unprivileged(dir, [&] {
    auto text = jan_fs::jan_read_file((dir / "closed.txt").string());
    return text ? "read: " + *text : text.error();
  });
  // An empty optional means that the unprivileged run itself failed, which says nothing about the
  // reader.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "Đọc file thất bại: Permission denied (os error 13)");
}

TEST(ReadFile, LinkToTextFileIsRead) {
  auto dir = make_dir("link");
  write_file(dir / "target.data", "through the link");
  // The type is judged by the name that was asked for, "alias.txt", and not by "target.data"
  // behind it.
  fs::create_symlink(dir / "target.data", dir / "alias.txt");
  auto got = jan_fs::jan_read_file((dir / "alias.txt").string());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "through the link");
}

TEST(ReadFileCommand, ReplyIsAJsonString) {
  auto p = make_dir("cmd") / "n.txt";
  write_file(p, "xin ch\xC3\xA0o");
  shell::Invocation inv;
  inv.command = "jan_read_file";
  inv.payload.json = {{"filePath", p.string()}};
  auto got = quorbin_lib::cmd_jan_read_file(inv);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, platform::Value("xin ch\xC3\xA0o"));

  // A null argument is turned down while the arguments are decoded, so the reply speaks of the
  // argument and the command and not of a file.
  inv.payload.json = {{"filePath", nullptr}};
  got = quorbin_lib::cmd_jan_read_file(inv);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "invalid args `filePath` for command `jan_read_file`: invalid type: null, expected a string");
}

}  // namespace

namespace {

// A FIFO would block the open until a writer comes, and a device such as /dev/zero never
// ends: every reader refuses both at once.
TEST(ReadFile, SpecialFilesNeitherHangNorRunForever) {
  auto dir = make_dir("special");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.docx").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.md");
  fs::create_symlink("/dev/zero", dir / "zero.docx");
  struct Case {
    std::string name;
    std::string want;
  };
  // The text reader puts its usual prefix before the reason, while for .docx the reason stands
  // alone.
  const std::vector<Case> cases = {
      {"pipe.txt", "Đọc file thất bại: not a regular file"},
      {"zero.md", "Đọc file thất bại: not a regular file"},
      {"pipe.docx", "not a regular file"},
      {"zero.docx", "not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = jan_fs::jan_read_file((dir / c.name).string());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

}  // namespace
