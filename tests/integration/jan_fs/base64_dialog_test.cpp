// Base64 of whole files, and the folder picker with a stand-in zenity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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
  // Every byte value occurs once, so zero bytes, line feeds and bytes above 0x7F all pass through
  // the encoder.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  // One byte more than 3 MiB, so the last group holds a single byte: 3145729 bytes make (3145729 +
  // 2) / 3 * 4 = 4194308 characters.
  std::string big(3 * 1024 * 1024 + 1, '\0');
  // The pattern repeats after 251 bytes, a length that fits neither three-byte groups nor
  // power-of-two buffers, so a block lost, doubled or swapped while reading would show in the
  // round trip.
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
    // An empty `want` means that no literal is given, as for all.bin and big.bin, which rest on
    // the length and the round trip. For empty.bin the empty text is the real expectation, hence
    // the second condition.
    if (!c.want.empty() || c.data.empty()) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
    // Padded Base64 spends four characters on each started group of three bytes: 256 bytes give
    // 258 / 3 * 4 = 344.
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
  // The table holds just the path, so the FIFO can still be made here, but it must exist before
  // the loop. It has no writer and /dev/zero has no end: a reader that opened and read them like
  // files would hang instead of returning an error.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const auto& c : cases) {
    auto got = jan_fs::jan_read_file_base64(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), "Cannot read '" + c.path + "': " + c.reason);
  }
}

// Bytes this process has read so far; nothing else in the test process reads while it is used.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // The file is a list of "name: number" pairs. rchar counts the bytes returned by read calls,
  // those served from the page cache included, so a freshly written file cannot be read unnoticed.
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Extending with ftruncate allocates no data, so a file of gigabytes costs almost no disk. EXPECT
// is used because ASSERT would need a function that returns void.
fs::path sparse_file(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

// A file whose Base64 text would pass the limit is refused from its size, before a byte of it
// is read; one at the limit is read whole.
TEST(ReadFileBase64, AFileOverTheLimitIsRefusedUnread) {
  auto dir = make_dir("b64limit");
  struct Case {
    std::size_t size;
    std::size_t limit;
    std::string reason;  // empty: read
  };
  // The limit counts Base64 characters, not file bytes. The largest file is limit / 4 * 3 in whole
  // groups: 8 allows 6 bytes, 400000 allows 300000, and 3 has no room for even one group, so it
  // allows just the empty file.
  const std::vector<Case> cases = {
      {6, 8, ""},
      {7, 8,
       "the file is too large for the page: 7 bytes make 12 characters of Base64, over the limit of 8 "
       "(files of at most 6 bytes)"},
      {0, 0, ""},
      {1, 3,
       "the file is too large for the page: 1 bytes make 4 characters of Base64, over the limit of 3 "
       "(files of at most 0 bytes)"},
      {300000, 400000, ""},
      {300001, 400000,
       "the file is too large for the page: 300001 bytes make 400004 characters of Base64, over the limit of "
       "400000 (files of at most 300000 bytes)"},
  };
  for (const auto& c : cases) {
    const auto path = dir / ("f" + std::to_string(c.size));
    write_file(path, std::string(c.size, 'x'));
    const std::uint64_t before = bytes_read();
    auto got = jan_fs::jan_read_file_base64(path.string(), c.limit);
    const std::uint64_t read = bytes_read() - before;
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << c.size << ": " << got.error();
      EXPECT_EQ(got->size(), (c.size + 2) / 3 * 4);
      // At least, not exactly: the first call of bytes_read() reads /proc/self/io itself, and
      // those bytes show up in the second count.
      EXPECT_GE(read, c.size);
    } else {
      ASSERT_FALSE(got.has_value()) << c.size;
      EXPECT_EQ(got.error(), "Cannot read '" + path.string() + "': " + c.reason);
      // The allowance covers the counter's own reading of /proc/self/io. The case of 300001 bytes
      // is the one where reading the file would break this bound.
      EXPECT_LT(read, 4096u) << c.size;
    }
  }
}

// Through the command, the limit is the page's: a sparse file of 4 GiB is refused at once, naming
// the limit, and nothing of it is read.
TEST(ReadFileBase64, TheCommandRefusesAFileThePageCannotTake) {
  // The shift is done in off_t because 4 << 30 does not fit an int. The size is 4294967296 bytes,
  // which gives 4294967298 / 3 * 4 = 5726623064 characters.
  const auto path = sparse_file(make_dir("b64huge") / "huge.bin", off_t{4} << 30);
  shell::Invocation inv;
  inv.command = "jan_read_file_base64";
  inv.payload.json = {{"filePath", path.string()}};
  const std::uint64_t before = bytes_read();
  auto got = quorbin_lib::cmd_jan_read_file_base64(inv);
  EXPECT_LT(bytes_read() - before, 4096u);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Cannot read '" + path.string() +
                             "': the file is too large for the page: 4294967296 bytes make 5726623064 "
                             "characters of Base64, over the limit of 2147483584 (files of at most "
                             "1610612688 bytes)");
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

  inv.payload.json = platform::Value::object();
  got = quorbin_lib::cmd_jan_read_file_base64(inv);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "invalid args `filePath` for command `jan_read_file_base64`: command jan_read_file_base64 "
            "missing required "
            "key filePath");
}

// Runs the folder command without arguments. Should it fail, the returned text matches no expected
// answer, so the caller's comparison fails too and an expected without a value is never
// dereferenced.
platform::Value pick() {
  shell::Invocation inv;
  inv.command = "jan_open_folder_dialog";
  auto got = quorbin_lib::cmd_jan_open_folder_dialog(inv);
  EXPECT_TRUE(got.has_value());
  return got ? *got : platform::Value("unexpected error");
}

TEST(FolderDialog, ChosenFolderWithoutTheLineFeed) {
  auto args = sandbox() / "zenity-args";
  // The stub writes its arguments one per line to `args`. If it can read a line from stdin it
  // exits with 3, which would turn the answer into null. Its warning on stderr must not get into
  // the path.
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
  // Two of the scripts print a usable path and then fail or are killed, so the exit status has to
  // be judged and not just the output. An answer of blanks counts as no answer.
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
  // set_path hands back the previous PATH, which is put back below because the environment is
  // shared by the whole test process.
  auto old = set_path(empty.string());
  EXPECT_EQ(pick(), platform::Value(nullptr));
  set_path(old);
}

TEST(FolderDialog, NonUtf8PathIsReplaced) {
  // The shell's printf turns \351 into the byte 0xE9, which starts a UTF-8 sequence that never
  // continues. It comes back as U+FFFD, the bytes EF BF BD.
  add_stub("zenity", "#!/bin/sh\nprintf '/data/caf\\351\\n'\n");
  EXPECT_EQ(jan_fs::jan_open_folder_dialog(), std::optional<std::string>("/data/caf\xEF\xBF\xBD"));
}

}  // namespace
