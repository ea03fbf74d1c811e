// Base64 of whole files, and the folder picker with a stand-in zenity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "jan_fs/base64_file.hpp"
#include "jan_fs/folder_dialog.hpp"
#include "lib/cmd_jan_fs.hpp"
#include "platform/crypto.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(ReadFileBase64, EncodesWholeFiles) {
  auto dir = make_dir("b64");
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  // One byte more than a multiple of three, so the large file also ends in `==` padding.
  std::string big(3 * 1024 * 1024 + 1, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so a block read twice,
  // skipped or swapped would show up in the round trip.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty.bin", "", ""},        {"one.bin", "a", "YQ=="},   {"two.bin", "ab", "YWI="},
      {"three.bin", "abc", "YWJj"}, {"all.bin", all_bytes, ""}, {"big.bin", big, ""},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.data);
    auto got = jan_fs::jan_read_file_base64((dir / c.name).string());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    // An empty `want` means that only the round trip is checked, except for the empty file, whose
    // encoding really is the empty string.
    if (!c.want.empty() || c.data.empty()) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
    // Every started group of three bytes gives four characters: 2 bytes give (2 + 2) / 3 * 4 = 4,
    // and 0 bytes give 0.
    EXPECT_EQ(got->size(), (c.data.size() + 2) / 3 * 4) << c.name;
    EXPECT_EQ(got->find_first_of("\r\n"), std::string::npos);
    auto back = platform::crypto::base64_decode(*got);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.data) << c.name;
  }
}

TEST(ReadFileBase64, ReadFailuresNameThePath) {
  auto dir = make_dir("b64err");
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {(dir / "missing.png").string(), "No such file or directory (os error 2)"},
      {dir.string(), "Is a directory (os error 21)"},
      {(dir / "pipe").string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  // Opening a pipe that has no writer normally blocks, and /dev/zero never ends, so both must be
  // turned away by their file type and not by a failed read.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const auto& c : cases) {
    auto got = jan_fs::jan_read_file_base64(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), "Cannot read '" + c.path + "': " + c.reason);
  }
}

TEST(ReadFileBase64, CommandReply) {
  auto p = make_dir("b64cmd") / "x";
  write_file(p, "hi");
  shell::Invocation inv;
  inv.command = "jan_read_file_base64";
  inv.payload.json = {{"filePath", p.string()}};
  auto got = quorbin_lib::cmd_jan_read_file_base64(inv);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, platform::Value("aGk="));

  // The same invocation without its argument: the error names both the command and the key.
  inv.payload.json = platform::Value::object();
  got = quorbin_lib::cmd_jan_read_file_base64(inv);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "invalid args `filePath` for command `jan_read_file_base64`: command jan_read_file_base64 "
            "missing required "
            "key filePath");
}

// Runs the picker through its command. A cancelled dialog is a null reply, not an error; on a real
// error the returned text also makes the caller's comparison fail.
platform::Value pick() {
  shell::Invocation inv;
  inv.command = "jan_open_folder_dialog";
  auto got = quorbin_lib::cmd_jan_open_folder_dialog(inv);
  EXPECT_TRUE(got.has_value());
  return got ? *got : platform::Value("unexpected error");
}

TEST(FolderDialog, ChosenFolderWithoutTheLineFeed) {
  auto args = sandbox() / "zenity-args";
  // The stub records its arguments one per line, exits with 3 if it can read a line from standard
  // input, and writes a warning to standard error that must not end up in the answer.
  add_stub("zenity", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args.string() +
                         "'\n"
                         "if read line; then echo 'stdin was not empty' >&2; exit 3; fi\n"
                         "echo 'warning on stderr' >&2\n"
                         "printf '/home/user/My Documents\\n'\n");
  EXPECT_EQ(pick(), platform::Value("/home/user/My Documents"));
  EXPECT_EQ(read_file(args), "--file-selection\n--directory\n--title=Chọn thư mục\n");
}

TEST(FolderDialog, EveryFailureIsNull) {
  struct Case {
    std::string what;
    std::string script;
  };
  // Output counts only after a normal exit with status 0, so the printed /tmp is dropped twice
  // here. An answer of nothing but white space counts as none.
  const std::vector<Case> cases = {
      {"cancelled", "#!/bin/sh\nexit 1\n"},
      {"failed with output", "#!/bin/sh\necho /tmp\nexit 255\n"},
      {"killed", "#!/bin/sh\necho /tmp\nkill -TERM $$\n"},
      {"empty answer", "#!/bin/sh\nprintf ' \\n'\n"},
      {"nothing printed", "#!/bin/sh\nexit 0\n"},
  };
  for (const auto& c : cases) {
    add_stub("zenity", c.script);
    EXPECT_EQ(pick(), platform::Value(nullptr)) << c.what;
  }
}

TEST(FolderDialog, MissingProgramIsNull) {
  auto empty = make_dir("empty-path");
  auto old = set_path(empty.string());
  // An EXPECT, not an ASSERT, so the old PATH is put back below even when this fails.
  EXPECT_EQ(pick(), platform::Value(nullptr));
  set_path(old);
}

TEST(FolderDialog, NonUtf8PathIsReplaced) {
  // Octal 351 is the byte E9, which cannot stand alone in UTF-8. It becomes U+FFFD, the bytes EF
  // BF BD, and the rest of the path is kept.
  add_stub("zenity", "#!/bin/sh\nprintf '/data/caf\\351\\n'\n");
  EXPECT_EQ(jan_fs::jan_open_folder_dialog(), std::optional<std::string>("/data/caf\xEF\xBF\xBD"));
}

}  // namespace
