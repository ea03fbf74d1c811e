// Desktop opener against stand-in launchers on a private PATH.
#include "platform/opener.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace fs = std::filesystem;
using testing_support::make_dir;
using testing_support::read_file;
using testing_support::write_script;

namespace {

// One launcher of a case: absent, present but unable to start, or exiting with a code.
struct Launcher {
  const char* name;
  enum { Absent, CannotStart, Exits } kind;
  // Used only with Exits; the other two kinds never get as far as an exit code.
  int code = 0;
};

// A stand-in records its arguments, so the test sees which launchers ran.
void install(const fs::path& bin, const Launcher& l) {
  if (l.kind == Launcher::Absent) return;
  if (l.kind == Launcher::CannotStart) {
    // The file exists, but its interpreter does not, so starting it fails with the same error as a
    // missing file.
    write_script(bin / l.name, "#!/nonexistent/interpreter\n");
    return;
  }
  // The script relies on the shell's builtin echo, because the PATH of the test holds nothing but
  // launchers. The marker file carries the launcher's name and ".ran".
  write_script(bin / l.name, std::string("#!/bin/sh\necho \"$@\" > \"") + (bin / l.name).string() +
                                 ".ran\"\nexit " + std::to_string(l.code) + "\n");
}

}  // namespace

// A launcher that cannot start is skipped, but one that starts settles the result even when it
// fails. In the first case xdg-open cannot start and gio exits with 4, so gnome-open is never
// tried though it would succeed. When none starts, the error is that of a failed start.
TEST(Opener, TriesLaunchersInTurnAndStopsAtTheFirstThatStarts) {
  struct Case {
    const char* title;
    std::vector<Launcher> launchers;
    std::optional<std::string> error;  // none: success
    std::vector<std::string> ran;      // launchers that ran, with their arguments
  } cases[] = {
      {"first fails to start, second exits 4, third exits 0",
       {{"xdg-open", Launcher::CannotStart}, {"gio", Launcher::Exits, 4}, {"gnome-open", Launcher::Exits, 0}},
       "Launcher \"gio\" failed with exit status: 4",
       {"gio: open /srv/report.pdf"}},
      {"xdg-open succeeds",
       {{"xdg-open", Launcher::Exits, 0}, {"gio", Launcher::Exits, 0}},
       std::nullopt,
       {"xdg-open: /srv/report.pdf"}},
      {"only the last one is there",
       {{"wslview", Launcher::Exits, 0}},
       std::nullopt,
       {"wslview: /srv/report.pdf"}},
      {"kde-open fails after two that are missing",
       {{"gnome-open", Launcher::CannotStart},
        {"kde-open", Launcher::Exits, 2},
        {"wslview", Launcher::Exits, 0}},
       "Launcher \"kde-open\" failed with exit status: 2",
       {"kde-open: /srv/report.pdf"}},
      {"none can start", {}, "No such file or directory (os error 2)", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A folder of its own for each case keeps markers and launchers of earlier cases out.
    auto bin = make_dir("opener-bin-" + std::to_string(n++));
    for (const auto& l : c.launchers) install(bin, l);
    // PATH is replaced, not extended, so the machine's real launchers cannot be found. It is put
    // back right after the call, before an assertion can leave the test.
    auto old = testing_support::set_path(bin.string());
    auto r = platform::opener::open("/srv/report.pdf");
    testing_support::set_path(old);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    std::vector<std::string> ran;
    // Looking for all five names also catches a launcher that ran when it should not have.
    for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open", "wslview"}) {
      auto marker = bin / (std::string(name) + ".ran");
      if (fs::exists(marker)) {
        auto text = read_file(marker);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        ran.push_back(std::string(name) + ": " + text);
      }
    }
    EXPECT_EQ(ran, c.ran);
  }
}

TEST(Opener, ArgumentIsPassedAsOneWord) {
  auto bin = make_dir("opener-word");
  // printf repeats its format for each argument, so the file holds the argument count and then the
  // first argument. A path that went through a shell would be split at the spaces and the
  // semicolon.
  write_script(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s|' \"$#\" \"$1\" > \"" + (bin / "args").string() + "\"\n");
  auto old = testing_support::set_path(bin.string());
  auto r = platform::opener::open("/tmp/a b; rm -rf x 'c'");
  testing_support::set_path(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(bin / "args"), "1|/tmp/a b; rm -rf x 'c'|");
}
