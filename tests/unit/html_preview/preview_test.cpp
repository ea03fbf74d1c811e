// HTML preview: file names, the written file, the log line and the hand-over to a
// stand-in xdg-open that records what it was given.
#include "html_preview/preview.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/cmd_html_preview.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

class HtmlPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    opened_ = testing_support::sandbox() / "opened.txt";
    // Only the stand-ins are on PATH, so no real opener is ever reached.
    old_path_ = testing_support::set_path(testing_support::stub_bin().string());
    opener_exits(0);
  }
  void TearDown() override { testing_support::set_path(old_path_); }
  void opener_exits(int code) {
    testing_support::add_stub("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() +
                                              "'\nexit " + std::to_string(code) + "\n");
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    if (!fs::exists(opened_)) return out;
    std::string all = read_file(opened_), line;
    // Only text ended by a line feed counts as an entry; exchange hands the finished line over and
    // leaves an empty one for the next.
    for (char c : all) {
      if (c == '\n')
        out.push_back(std::exchange(line, {}));
      else
        line += c;
    }
    return out;
  }
  std::vector<testing_support::LogCapture::Line> logged() { return capture_.lines(); }
  // Uses the system clock because the result is compared with the time stamp in the file name,
  // which counts milliseconds since the epoch.
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

  fs::path opened_;
  std::string old_path_;
  // GoogleTest builds a new fixture object for every test, so each test has its own capture.
  testing_support::LogCapture capture_;
};

TEST(HtmlPreviewName, SanitisedTitles) {
  // Each code point that is not a letter, a number, '-' or '_' becomes one underscore, and runs
  // are not folded. In "../x" the two dots and the slash give "___x", so a title cannot lead into
  // another folder.
  struct Case {
    std::string title, part;
  } cases[] = {
      {"My page 1.2", "My_page_1_2"},
      {"Привет мир", "Привет_мир"},
      {"漢字テスト", "漢字テスト"},
      {"../x", "___x"},
      {"a😀b", "a_b"},  // one code point, one underscore
      {"x-y_z\t/\\", "x-y_z___"},
      {"٣ Ⅻ ½", "٣_Ⅻ_½"},  // Unicode numbers stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_preview::sanitize_title(c.title), c.part) << c.title;
  // An empty title leaves its two separators side by side: "quorbin_", nothing, then "_5.html".
  EXPECT_EQ(html_preview::preview_file_name("", 5), "quorbin__5.html");
  EXPECT_EQ(html_preview::preview_file_name("My page 1.2", 1700000000123),
            "quorbin_My_page_1_2_1700000000123.html");
}

TEST_F(HtmlPreview, WritesLogsAndOpensTheFile) {
  const std::string html = "<html><body>Xin chào ✓</body></html>";
  // The clock is read on both sides of the call, so the stamp in the name has to fall between the
  // two readings.
  const auto before = now_ms();
  auto path = html_preview::open_html_preview(html, "My page 1.2");
  const auto after = now_ms();
  ASSERT_TRUE(path) << path.error();
  const fs::path p(*path);
  EXPECT_EQ(p.parent_path(), platform::paths::temp_dir());
  const std::string name = p.filename().string();
  const std::string prefix = "quorbin_My_page_1_2_";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It must stop the test on failure, because the cutting below relies on the prefix being
  // there.
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  ASSERT_EQ(name.substr(name.size() - 5), ".html");
  // Takes what lies between the prefix and the five characters of ".html".
  const auto ms = std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 5));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(read_file(p), html);
  EXPECT_EQ(opened(), std::vector<std::string>{*path});
  bool found = false;
  for (const auto& l : logged())
    if (l.message == "[HtmlPreview] Opening '" + *path + "' in default browser") {
      found = true;
      EXPECT_EQ(l.target, "quorbin_ai_lib::html_preview");
    }
  EXPECT_TRUE(found);
}

TEST_F(HtmlPreview, TitlesThroughTheCommand) {
  // A missing or null title becomes "preview", but an empty one stays empty. The 1 in "quorbin__1"
  // is then the first digit of the time stamp, as in 1700000000123. For "../x" the separator and
  // three replaced characters give four underscores.
  struct Case {
    const char* args;
    const char* prefix;
  } cases[] = {
      {R"({"htmlContent":"<p>a</p>"})", "quorbin_preview_"},
      {R"({"htmlContent":"<p>a</p>","title":null})", "quorbin_preview_"},
      {R"({"htmlContent":"","title":""})", "quorbin__1"},
      {R"({"htmlContent":"<p>b</p>","title":"../x"})", "quorbin____x_"},
      {R"({"htmlContent":"<p>c</p>","title":"Привет"})", "quorbin_Привет_"},
  };
  for (const auto& c : cases) {
    shell::Invocation inv;
    inv.command = "open_html_preview";
    inv.payload.json = platform::Value::parse(c.args);
    auto r = quorbin_lib::cmd_open_html_preview(inv);
    ASSERT_TRUE(r) << c.args << ": " << r.error();
    const fs::path p(r->get<std::string>());
    EXPECT_EQ(p.parent_path(), platform::paths::temp_dir()) << c.args;
    EXPECT_EQ(p.filename().string().rfind(c.prefix, 0), 0u) << p;
    EXPECT_EQ(read_file(p), inv.payload.json["htmlContent"].get<std::string>());
  }
  // The record grows over the whole loop, so its size shows that each row reached the opener once,
  // the one with empty content included.
  EXPECT_EQ(opened().size(), std::size(cases));
}

TEST_F(HtmlPreview, BadArgumentsAreRejectedBeforeAnyFile) {
  // A missing content field, content of the wrong type, and a title of the wrong type beside valid
  // content.
  for (const char* args : {R"({})", R"({"htmlContent":5})", R"({"htmlContent":"x","title":7})"}) {
    shell::Invocation inv;
    inv.command = "open_html_preview";
    inv.payload.json = platform::Value::parse(args);
    auto r = quorbin_lib::cmd_open_html_preview(inv);
    ASSERT_FALSE(r) << args;
    EXPECT_NE(r.error().find("open_html_preview"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(fs::is_empty(platform::paths::temp_dir()));
  EXPECT_TRUE(opened().empty());
}

TEST_F(HtmlPreview, AnOverlongTitleFailsToCreateTheFile) {
  // Linux file systems commonly limit a name to 255 bytes. The title is not shortened, so 300
  // letters make the creation fail with error 36.
  auto r = html_preview::open_html_preview("<p>x</p>", std::string(300, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create temp file: File name too long (os error 36)");
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(HtmlPreview, AMissingTemporaryFolderFailsToCreateTheFile) {
  // Copied before TMPDIR changes, since the folder is looked up from the environment and the old
  // value is needed to restore it.
  const std::string old = platform::paths::temp_dir().string();
  ::setenv("TMPDIR", (old + "/absent").c_str(), 1);
  auto r = html_preview::open_html_preview("<p>x</p>", "t");
  ::setenv("TMPDIR", old.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create temp file: No such file or directory (os error 2)");
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(HtmlPreview, AWriteThatFailsKeepsThePartlyWrittenFile) {
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops to 10 bytes. The hard limit stays, because a process without
  // privileges could not raise it again afterwards. SIGXFSZ is ignored since its default action
  // ends the process; ignored, it lets the write fail with error 27.
  rlimit lim{10, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto r = html_preview::open_html_preview(std::string(100, 'h'), "big");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write HTML content: File too large (os error 27)");
  // The failed call returns no path, so the file has to be found by listing the folder.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(platform::paths::temp_dir())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("quorbin_big_", 0), 0u) << files[0];
  // Of the 100 bytes, the 10 that fit under the limit remain on disk.
  EXPECT_EQ(read_file(files[0]), std::string(10, 'h'));
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(HtmlPreview, ANewFileIsPrivateWhateverTheMask) {
  // A plain 0666 creation would give 0666, 0644 and 0640 under these masks. None of them clears an
  // owner bit of 0600, so the mode must come out the same each time.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}}) {
    const mode_t old = ::umask(mask);
    auto r = html_preview::open_html_preview("<p>m</p>", "mode");
    ::umask(old);
    ASSERT_TRUE(r) << r.error();
    struct stat st {};
    ASSERT_EQ(::stat(r->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "umask " << mask;
  }
}

// Whatever holds a preview's name already, planted or left from before, is left alone: the
// file is created anew under the next free name, and nothing is written through the entry.
TEST_F(HtmlPreview, ATakenNameIsLeftAloneAndTheNextFreeOneTaken) {
  const fs::path tmp = platform::paths::temp_dir();
  // Kept in a folder of its own so that only the planted links lead to it. A hard link works only
  // within one file system, so this folder and the temporary one must share it.
  const fs::path victim = testing_support::make_dir("victim") / "victim.txt";
  testing_support::write_file(victim, "untouched");
  // A fixed stamp makes the candidate names predictable, so they can be occupied beforehand.
  const std::uint64_t ms = 1700000000000;
  auto at = [&](std::uint64_t offset) { return tmp / html_preview::preview_file_name("same", ms + offset); };
  struct Planted {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::function<void(const fs::path&)> check;
  } planted[] = {
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(victim, p); },
       [&](const fs::path& p) {
         // Still the same file on disk, so the entry was not removed and replaced by a new one
         // under its name.
         EXPECT_TRUE(fs::equivalent(p, victim));
         EXPECT_EQ(read_file(victim), "untouched");
       }},
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(victim, p); },
       [&](const fs::path& p) { EXPECT_TRUE(fs::is_symlink(p)); }},
      {"file already there",
       [&](const fs::path& p) { testing_support::write_file(p, "older and longer content"); },
       [&](const fs::path& p) { EXPECT_EQ(read_file(p), "older and longer content"); }},
      {"FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [&](const fs::path& p) { EXPECT_TRUE(fs::is_fifo(p)); }},
  };
  // The four entries take the stamps ending in 0 to 3, so the preview has to land on
  // 1700000000004. Opening the FIFO for writing would block without a reader, so the test
  // finishing also shows that it was not opened that way.
  for (std::size_t i = 0; i < std::size(planted); ++i) planted[i].plant(at(i));
  auto r = html_preview::open_html_preview("<p>new</p>", "same", ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, at(std::size(planted)).string());
  EXPECT_EQ(read_file(*r), "<p>new</p>");
  // The opener must receive the name finally used, not the first one tried.
  EXPECT_EQ(opened(), std::vector<std::string>{*r});
  for (std::size_t i = 0; i < std::size(planted); ++i) {
    SCOPED_TRACE(planted[i].what);
    planted[i].check(at(i));
  }
  // Checked once more at the end, as writing through either link would have changed this text.
  EXPECT_EQ(read_file(victim), "untouched");
}

TEST_F(HtmlPreview, AFailingOpenerLeavesTheFileAndTheLogLine) {
  opener_exits(4);
  auto r = html_preview::open_html_preview("<p>kept</p>", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to open browser: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("exit status: 4"), std::string::npos) << r.error();
  // The failed call returns only an error, so the path is taken from the opener's record; the size
  // is asserted before indexing.
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_EQ(read_file(opened()[0]), "<p>kept</p>");
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].message, "[HtmlPreview] Opening '" + opened()[0] + "' in default browser");
}

TEST_F(HtmlPreview, NoOpenerAtAll) {
  fs::remove(testing_support::stub_bin() / "xdg-open");
  auto r = html_preview::open_html_preview("<p>x</p>", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to open browser: ", 0), 0u) << r.error();
}

}  // namespace
