// Paths and files: folder rules from the environment, safe creation, atomic replacement,
// whole-file reads.
#include "platform/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>

#include "platform/os.hpp"
#include "support/env_restore.hpp"
#include "support/support.hpp"

namespace paths = platform::paths;
namespace fs = std::filesystem;
using testing_support::EnvRestore;
using testing_support::make_dir;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Checks folder lookup, file creation, atomic replacement and whole-file reads against the real
// file system, with a named folder for each test that writes. The helpers give an independent view
// of the outcome: the account's home folder from the user database, empty if there is none, the
// sorted names in a folder, and the permission bits of an entry. Failures come back as values
// carrying the system's error text, so the tests compare exact strings.
fs::path passwd_home() {
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
}

// Sorted because directory iteration has no fixed order. Names starting with a dot are listed too,
// so a hidden temporary file would be noticed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so for a link it reports the link itself. The mask drops the file type and keeps the
// permission bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST(Paths, HomeFolderRule) {
  {
    EnvRestore h("HOME", "/some/home");
    EXPECT_EQ(paths::home_dir(), fs::path("/some/home"));
  }
  // An empty HOME is treated like a missing one: the user database decides, and without an entry
  // there the result is empty.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    EnvRestore h("HOME", value);
    auto home = paths::home_dir();
    fs::path expected = passwd_home();
    if (expected.empty())
      EXPECT_FALSE(home.has_value());
    else
      EXPECT_EQ(home, expected) << "HOME=" << (value ? "\"\"" : "unset");
  }
}

TEST(Paths, TempFolderRule) {
  {
    EnvRestore t("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(paths::temp_dir(), fs::path("/var/tmp/x"));
  }
  {
    EnvRestore t("TMPDIR", "");
    EXPECT_EQ(paths::temp_dir(), fs::path("/tmp"));
  }
  {
    EnvRestore t("TMPDIR", nullptr);
    EXPECT_EQ(paths::temp_dir(), fs::path("/tmp"));
  }
}

TEST(Paths, AppFolders) {
  // A fixed HOME makes the fallback folders predictable.
  EnvRestore home("HOME", "/h");
  // Only an absolute XDG value is used. With "relative/data" the result is
  // "/h/.local/share/com.quorai.code", the same as for an unset or empty variable.
  struct Case {
    const char* data;
    const char* cache;
    const char* want_data;
    const char* want_cache;
  } cases[] = {
      {"/x/data", "/x/cache", "/x/data/com.quorai.code", "/x/cache/com.quorai.code"},
      {nullptr, nullptr, "/h/.local/share/com.quorai.code", "/h/.cache/com.quorai.code"},
      {"", "", "/h/.local/share/com.quorai.code", "/h/.cache/com.quorai.code"},
      {"relative/data", "rel", "/h/.local/share/com.quorai.code", "/h/.cache/com.quorai.code"},
  };
  for (const auto& c : cases) {
    EnvRestore d("XDG_DATA_HOME", c.data);
    EnvRestore k("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(paths::app_data_dir("com.quorai.code").value(), fs::path(c.want_data));
    EXPECT_EQ(paths::app_cache_dir("com.quorai.code").value(), fs::path(c.want_cache));
  }
}

TEST(Paths, CurrentExe) {
  auto exe = paths::current_exe();
  ASSERT_TRUE(exe);
  // This is the name of the test binary, so renaming the build target means changing it here as
  // well.
  EXPECT_EQ(exe->filename(), "test_platform_core");
  EXPECT_TRUE(exe->is_absolute());
}

TEST(Paths, OsErrorTexts) {
  EXPECT_EQ(platform::os_error(2), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::os_error(13), "Permission denied (os error 13)");
  EXPECT_EQ(platform::os_error(17), "File exists (os error 17)");
}

TEST(Paths, ToTextReplacesInvalidUtf8) {
  EXPECT_EQ(paths::to_text(fs::path("/tmp/ok-é")), "/tmp/ok-é");
  EXPECT_EQ(paths::to_text(fs::path(std::string("/tmp/bad-\xff-x"))), "/tmp/bad-\xEF\xBF\xBD-x");
}

TEST(Paths, NulIsRefusedNotCut) {
  auto dir = make_dir("nul");
  std::string with_nul = (dir / "a").string() + std::string("\0b", 2);
  EXPECT_FALSE(paths::check_no_nul(with_nul));
  EXPECT_TRUE(paths::check_no_nul((dir / "a").string()));

  auto fd = paths::create_new(fs::path(with_nul));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), paths::check_no_nul(with_nul).error());
  EXPECT_FALSE(paths::write_atomic(fs::path(with_nul), "x"));
  EXPECT_FALSE(paths::open_own_file(fs::path(with_nul), paths::OwnFileUse::append));
  // Nothing was created under the cut name.
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(Paths, CreateNewIsExclusiveAndRefusesLinks) {
  ::umask(022);
  auto dir = make_dir("create");
  auto fd = paths::create_new(dir / "fresh", 0640);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(::write(fd->get(), "hi", 2), 2);
  fd->reset();
  EXPECT_EQ(mode_of(dir / "fresh"), 0640u);

  auto again = paths::create_new(dir / "fresh");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");

  // A planted link, dangling or not, is never followed.
  fs::create_symlink(dir / "target-missing", dir / "dangling");
  fs::create_symlink(dir / "fresh", dir / "to-fresh");
  EXPECT_FALSE(paths::create_new(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "target-missing"));
  EXPECT_FALSE(paths::create_new(dir / "to-fresh"));
  EXPECT_EQ(read_file(dir / "fresh"), "hi");
}

TEST(Paths, OwnFileAppendsAndReplaces) {
  auto dir = make_dir("append");
  for (const char* piece : {"one\n", "two\n"}) {
    auto fd = paths::open_own_file(dir / "log.txt", paths::OwnFileUse::append);
    ASSERT_TRUE(fd);
    EXPECT_EQ(::write(fd->get(), piece, 4), 4);
  }
  EXPECT_EQ(read_file(dir / "log.txt"), "one\ntwo\n");
  EXPECT_EQ(mode_of(dir / "log.txt") & 0700, 0600u);
  {
    auto fd = paths::open_own_file(dir / "log.txt", paths::OwnFileUse::replace);
    ASSERT_TRUE(fd);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "handed out blocking";
    EXPECT_EQ(::write(fd->get(), "3", 1), 1);
  }
  EXPECT_EQ(read_file(dir / "log.txt"), "3");
  EXPECT_FALSE(paths::open_own_file(dir / "missing", paths::OwnFileUse::read));

  write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "link.log");
  auto fd = paths::open_own_file(dir / "link.log", paths::OwnFileUse::append);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(dir / "victim"), "keep");
}

// What someone else may have planted at the name, for each use: refused at once, unchanged.
TEST(Paths, OwnFileRefusesWhatWasPlanted) {
  for (auto use : {paths::OwnFileUse::read, paths::OwnFileUse::append, paths::OwnFileUse::replace}) {
    for (auto kind : testing_support::kEveryPlanted) {
      const std::string what = testing_support::planted_name(kind) + " use " + std::to_string(int(use));
      auto dir = make_dir("planted-" + std::to_string(int(use)) + "-" + testing_support::planted_name(kind));
      if (!testing_support::plant(kind, dir / "name", dir / "victim")) continue;
      std::expected<platform::unique_fd, std::string> fd;
      ASSERT_TRUE(testing_support::returns_in_time([&] { fd = paths::open_own_file(dir / "name", use); },
                                                   dir / "name"))
          << what;
      EXPECT_FALSE(fd.has_value()) << what;
      fd = std::unexpected(std::string());
      EXPECT_EQ(read_file(dir / "victim"), "keep") << what;
      if (kind == testing_support::Planted::other_users_file) {
        EXPECT_EQ(read_file(dir / "name"), "keep") << what;
      }
    }
  }
}

TEST(Paths, PrivateFolders) {
  auto parent = make_dir("private");
  // Both calls use the same prefix and parent, so only the generated part can keep the names
  // apart.
  auto a = paths::make_private_dir("qb-run-", parent);
  auto b = paths::make_private_dir("qb-run-", parent);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), parent);
  // rfind with position 0 tests for a prefix: it can match only at the very start.
  EXPECT_EQ(a->filename().string().rfind("qb-run-", 0), 0u);
  EXPECT_EQ(mode_of(*a), 0700u);

  // Default parent: the temporary folder.
  auto t = paths::make_private_dir("qb-");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->parent_path(), paths::temp_dir());

  // A missing parent is an error; it is not created on the way.
  EXPECT_FALSE(paths::make_private_dir("x", parent / "missing"));
  paths::remove_all_quiet(*a);
  EXPECT_FALSE(fs::exists(*a));
  paths::remove_all_quiet(parent / "never-existed");  // no error, no throw
}

TEST(Paths, WriteAtomicReplacesAndLeavesNoTemporary) {
  ::umask(022);
  auto dir = make_dir("atomic");
  ASSERT_TRUE(paths::write_atomic(dir / "config.json", "{\"a\":1}", 0600));
  EXPECT_EQ(read_file(dir / "config.json"), "{\"a\":1}");
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);

  // Replacing: a reader holding the old file keeps the old content.
  FILE* old = std::fopen((dir / "config.json").c_str(), "r");
  ASSERT_TRUE(old);
  // Replacing gives the name to a new file, while the stream opened above still refers to the old
  // one. Writing in place would let a reader see the new text or half of it.
  ASSERT_TRUE(paths::write_atomic(dir / "config.json", "{\"a\":2}"));
  char buf[16] = {};
  // Reading one byte less than the buffer holds keeps its last zero, which the string comparison
  // below needs.
  ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, old), 0u);
  std::fclose(old);
  EXPECT_STREQ(buf, "{\"a\":1}");
  EXPECT_EQ(read_file(dir / "config.json"), "{\"a\":2}");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.json"});

  // A link at the target is replaced, never written through.
  write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "linked.json");
  ASSERT_TRUE(paths::write_atomic(dir / "linked.json", "new"));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "linked.json"));
}

TEST(Paths, WriteAtomicFailureRemovesTemporary) {
  auto dir = make_dir("atomic-fail");
  fs::create_directory(dir / "occupied");
  // The file inside makes the folder non-empty, so it cannot simply be replaced.
  write_file(dir / "occupied" / "inside", "x");
  // Renaming a file over a non-empty folder fails after the temporary was written.
  auto r = paths::write_atomic(dir / "occupied", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"occupied"});

  // Here the failure comes earlier, as there is no folder to hold the temporary file.
  auto missing = paths::write_atomic(dir / "no-such-folder" / "f", "data");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The temporary file takes the caller's name (made anew after a taken one) and is gone
// afterwards; the target gets the mode asked for.
TEST(Paths, WriteAtomicUsesTheCallersTemporaryName) {
  ::umask(022);
  auto dir = make_dir("atomic-name");
  write_file(dir / ".taken", "other");
  std::vector<std::string> names{".taken", ".fresh"};
  std::size_t calls = 0;
  const paths::TempName name = [&] { return names.at(calls++); };
  ASSERT_TRUE(paths::write_atomic(dir / "record.json", "body", 0666, name));
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(read_file(dir / "record.json"), "body");
  EXPECT_EQ(read_file(dir / ".taken"), "other");
  EXPECT_EQ(mode_of(dir / "record.json"), 0644u);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".taken", "record.json"}));

  // A failed save removes the caller's temporary too.
  fs::create_directory(dir / "occupied");
  write_file(dir / "occupied" / "inside", "x");
  calls = 1;
  ASSERT_FALSE(paths::write_atomic(dir / "occupied", "data", 0666, name));
  EXPECT_FALSE(fs::exists(dir / ".fresh"));
}

// Every opener hands out an owner, never a bare number; a file just written reports a
// failed close.
TEST(Paths, DescriptorsComeOwnedAndCloseReportsItsError) {
  static_assert(std::is_same_v<decltype(paths::create_new(fs::path())),
                               std::expected<platform::unique_fd, std::string>>);
  auto dir = make_dir("owned");
  auto fd = paths::create_new(dir / "new", 0600);
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(platform::write_all(fd->get(), "abc"));
  EXPECT_TRUE(paths::close_checked(std::move(*fd)));
  EXPECT_FALSE(*fd);
  EXPECT_EQ(read_file(dir / "new"), "abc");

  // A descriptor that is not open: close's own error comes back.
  const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  ASSERT_EQ(::close(spare), 0);
  auto bad = paths::close_checked(platform::unique_fd(spare));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), EBADF);
}

TEST(Paths, ReadWholeFileGivesEveryByte) {
  auto dir = make_dir("read-whole");
  const std::string binary("a\0b\xff\n", 5);
  std::string big(200'000, 'x');  // more than one read
  // A letter at each 997th byte, such as 'j' at 997, makes a lost, repeated or swapped chunk
  // visible in a text that is otherwise all x.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "empty", "");
  write_file(dir / "binary", binary);
  write_file(dir / "big", big);
  // Reading follows links, unlike create_new and open_append_nofollow.
  fs::create_symlink(dir / "binary", dir / "link");
  // An ordinary blocking open of a pipe without a writer would wait for one, so this entry shows
  // that the reader does not.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"empty", ""},    {"binary", binary}, {"big", big},
      {"link", binary}, {"fifo", ""},  // nobody writes: end of file at once, never a hang
  };
  for (const auto& c : cases) {
    auto r = paths::read_whole_file(dir / c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(Paths, ReadWholeFileReadsAProcFilePastItsZeroSize) {
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  // The size is reported as 0 although there is content, so a reader that trusted it would return
  // nothing.
  ASSERT_EQ(st.st_size, 0);
  auto r = paths::read_whole_file("/proc/self/status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rfind("Name:\t", 0), 0u) << *r;
  // The newline in front keeps "PPid:" and "TracerPid:" from matching, and the one behind keeps a
  // process id from matching as the start of a longer one.
  EXPECT_NE(r->find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << *r;
}

// A child that waits until it is killed.
pid_t waiting_child() {
  // The child never leaves the loop, so it cannot run on into the tests. A failed fork returns -1,
  // which callers must check before they kill anything, and they must also reap the child.
  pid_t pid = ::fork();
  if (pid == 0)
    for (;;) ::pause();
  return pid;
}

TEST(Paths, ReadWholeFileErrorsAreValuesWithTheOsText) {
  auto dir = make_dir("read-errors");
  // A process that is gone: its /proc folder no longer exists.
  pid_t gone = waiting_child();
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::kill(gone, SIGKILL), 0);
  // Killing is not enough: until it is reaped, the ended process keeps its /proc folder and the
  // lookup would still succeed.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string with_nul = (dir / "a").string() + std::string("\0b", 2);
  // A folder can be opened for reading and fails only at the read, so this row covers errors after
  // the open. /proc/self/mem also opens, but nothing is mapped at address 0, where the read
  // begins.
  const struct {
    fs::path path;
    std::string want;
  } cases[] = {
      {dir, "Is a directory (os error 21)"},
      {dir / "missing", "No such file or directory (os error 2)"},
      {"/proc/self/mem", "Input/output error (os error 5)"},  // fails for root too
      {"/proc/" + std::to_string(gone) + "/cmdline", "No such file or directory (os error 2)"},
      {fs::path(with_nul), paths::check_no_nul(with_nul).error()},
  };
  for (const auto& c : cases) {
    auto r = paths::read_whole_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.want) << c.path;
  }
}

TEST(Paths, ReadToEndOfAProcessThatEndedAfterTheOpen) {
  pid_t pid = waiting_child();
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  // Both files are opened while the child lives, so the error has to come from the read.
  int stat_fd = ::open((proc + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  int cmdline_fd = ::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);  // reaped: the open files now name nothing
  // Checked only after the child is reaped, so a failed open leaves no process behind.
  ASSERT_GE(stat_fd, 0);
  ASSERT_GE(cmdline_fd, 0);
  for (int fd : {stat_fd, cmdline_fd}) {
    auto r = paths::read_to_end(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such process (os error 3)");
    ::close(fd);
  }
}

TEST(Paths, ReadWholeFileCap) {
  auto dir = make_dir("read-cap");
  write_file(dir / "ten", "0123456789");
  // The limit is inclusive: ten bytes fit into 10 but not into 9. A limit of 0 is a real limit and
  // does not mean unlimited.
  const struct {
    fs::path path;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {dir / "ten", 10, true},
      {dir / "ten", 9, false},
      {dir / "ten", 0, false},
      {"/proc/self/status", 16, false},  // the cap holds where the size says 0
  };
  for (const auto& c : cases) {
    auto r = paths::read_whole_file(c.path, c.limit);
    EXPECT_EQ(r.has_value(), c.fits) << c.path << " " << c.limit;
    // Compares the content on success and the error text otherwise, so a result cut to the limit
    // would not pass.
    EXPECT_EQ(r ? *r : r.error(), c.fits ? "0123456789" : "File too large (os error 27)");
  }
}
