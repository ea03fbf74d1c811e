// The Debian package as a user gets it: built from this build tree once (the CTest fixture
// Package.Build), unpacked with dpkg-deb into the test's sandbox (never installed), its files
// and control fields read, and the unpacked host started under Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/harness/harness.hpp"
#include "integration/jan_fs/doc_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using e2e::Step;

struct Output {
  int status = -1;
  std::string out;
};

// A shell command's exit status and standard output.
Output sh(const std::string& cmd) {
  Output r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The one .deb the fixture built.
fs::path the_deb() {
  std::vector<fs::path> debs;
  for (const auto& e : fs::directory_iterator(QUORBIN_PACKAGE_DIR))
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  if (debs.size() != 1) {
    ADD_FAILURE() << debs.size() << " packages in " << QUORBIN_PACKAGE_DIR;
    return {};
  }
  return debs.front();
}

// The package's files below a fresh folder of the sandbox.
fs::path unpack() {
  const fs::path root = make_dir("unpacked");
  const Output r = sh("dpkg-deb -x " + quoted(the_deb()) + " " + quoted(root) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return root;
}

std::string field(const fs::path& deb, const std::string& name) {
  return trimmed(sh("dpkg-deb -f " + quoted(deb) + " " + name).out);
}

const char* const kHost = "usr/bin/quorbin-ai";
const char* const kHelper = "usr/lib/quorbin-ai/quorbin-pdf-text";
const char* const kRunGuard = "usr/lib/quorbin-ai/quorbin-run-guard";

TEST(Package, HoldsTheHostItsHelperAndWhatTheDesktopShows) {
  const fs::path root = unpack();
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.insert(fs::relative(e.path(), root).string());
  const std::set<std::string> expected = {
      kHost,
      kHelper,
      kRunGuard,
      "usr/share/applications/com.quorai.code.desktop",
      "usr/share/icons/hicolor/32x32/apps/com.quorai.code.png",
      "usr/share/icons/hicolor/128x128/apps/com.quorai.code.png",
      "usr/share/icons/hicolor/256x256/apps/com.quorai.code.png",
      "usr/share/metainfo/com.quorai.code.metainfo.xml",
  };
  EXPECT_EQ(files, expected);

  for (const char* exe : {kHost, kHelper, kRunGuard}) {
    SCOPED_TRACE(exe);
    struct stat st {};
    ASSERT_EQ(::stat((root / exe).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Every library resolves on the machine, and none comes from the build tree.
    const Output ldd = sh("ldd " + quoted(root / exe) + " 2>&1");
    EXPECT_EQ(ldd.status, 0) << ldd.out;
    EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
    EXPECT_EQ(ldd.out.find(QUORBIN_BINARY_DIR), std::string::npos) << ldd.out;
    const Output dyn = sh("readelf -d " + quoted(root / exe));
    EXPECT_EQ(dyn.out.find("PATH)"), std::string::npos) << "no RPATH or RUNPATH: " << dyn.out;
  }
  EXPECT_NE(read_file(root / "usr/share/metainfo/com.quorai.code.metainfo.xml")
                .find("<release version=\"" QUORBIN_VERSION "\""),
            std::string::npos);
}

// The packages of the Depends line, without their version constraints.
std::set<std::string> depends_names(const std::string& line) {
  std::set<std::string> names;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, ',')) {
    item.erase(0, item.find_first_not_of(' '));
    names.insert(item.substr(0, item.find_first_of(" (")));
  }
  return names;
}

// The shared libraries a binary names itself (its NEEDED entries).
std::vector<std::string> needed(const fs::path& exe) {
  std::vector<std::string> libs;
  const std::string out = sh("readelf -d " + quoted(exe)).out;
  const std::regex re(R"(\(NEEDED\)[^\[]*\[([^\]]+)\])");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    libs.push_back((*it)[1]);
  return libs;
}

TEST(Package, ControlFieldsNameTheVersionTheLibrariesAndTheRecommends) {
  const fs::path deb = the_deb();
  const std::string arch = trimmed(sh("dpkg --print-architecture").out);
  EXPECT_EQ(deb.filename().string(), "quorbin-ai_" QUORBIN_VERSION "_" + arch + ".deb");
  const std::pair<const char*, std::string> fields[] = {
      {"Package", "quorbin-ai"},
      {"Version", QUORBIN_VERSION},
      {"Architecture", arch},
      {"Recommends", "zenity, xdg-utils"},
  };
  for (const auto& [name, value] : fields) EXPECT_EQ(field(deb, name), value) << name;

  // Every library the host and its helper link against comes from a package on the Depends
  // line: the line is computed from the binaries, the helper's PDF library included.
  const std::set<std::string> depends = depends_names(field(deb, "Depends"));
  const fs::path root = unpack();
  std::set<std::string> libs;
  for (const char* exe : {kHost, kHelper, kRunGuard})
    for (const auto& lib : needed(root / exe)) libs.insert(lib);
  ASSERT_GT(libs.size(), 5u);
  for (const char* lib : {"libwebkit2gtk-4.1.so.0", "libgtk-3.so.0", "libpoppler-cpp.so.0"})
    EXPECT_TRUE(libs.contains(lib)) << lib;
  // dpkg-query -S prints "package[:arch][, package...]: path" for every file it knows.
  std::string patterns;
  for (const auto& lib : libs) patterns += " '*/" + lib + "'";
  const Output owners = sh("dpkg-query -S" + patterns + " 2>&1");
  std::map<std::string, std::set<std::string>> owners_of;
  std::stringstream lines(owners.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(": /");
    if (colon == std::string::npos) continue;
    const std::string lib = fs::path(line.substr(colon + 2)).filename().string();
    std::stringstream pkgs(line.substr(0, colon));
    std::string pkg;
    while (std::getline(pkgs, pkg, ',')) {
      pkg.erase(0, pkg.find_first_not_of(' '));
      owners_of[lib].insert(pkg.substr(0, pkg.find(':')));
    }
  }
  for (const auto& lib : libs) {
    const auto& owners = owners_of[lib];
    EXPECT_TRUE(std::ranges::any_of(owners, [&](const std::string& p) { return depends.contains(p); }))
        << lib << " comes from none of the Depends: " << field(deb, "Depends");
  }
}

// The unpacked host opens the frontend and answers its page; reading a PDF runs the helper
// from the package's helpers folder, found from the host's own place.
TEST(Package, TheUnpackedHostAnswersThePageAndRunsItsHelper) {
  const fs::path root = unpack();
  const fs::path pdf = make_dir("docs") / "notes.pdf";
  jan_fs_fixtures::write_pdf(pdf, {"Packaged helper works"});
  e2e::PageServer front;
  front.page("/", e2e::steps_page({
                      Step::call("info", "get_app_build_info"),
                      Step::call("pdf", "jan_read_file", "{filePath: " + e2e::js_quote(pdf.string()) + "}"),
                  }));
  // An empty override is no override: the host must find the helper itself.
  auto host = e2e::Host::start(
      {.frontend_url = front.url("/"), .env = {{"QUORBIN_PDF_HELPER", ""}}, .binary = root / kHost});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->stderr_text() << host->log_text();
  EXPECT_EQ(host->result("info"), R"(ok {"build":"180","version":")" QUORBIN_VERSION R"("})");
  EXPECT_EQ(host->result("pdf"), R"(ok "Packaged helper works")");
}

// The colour of one screen pixel as "#rrggbb" (lower case), empty when it cannot be read.
std::string pixel(const std::string& display, int x, int y) {
  const Output r = sh("import -display " + display + " -window root -crop 1x1+" + std::to_string(x) + "+" +
                      std::to_string(y) + " -depth 8 txt:- 2>/dev/null");
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.out, m, std::regex("#[0-9A-Fa-f]{6}"))) return {};
  std::string c = m[0];
  std::ranges::transform(c, c.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return c;
}

// The unpacked host on the fallback page it carries: the page's dark background fills the
// window (WebKit paints white before a page and around an error page).
TEST(Package, TheUnpackedHostShowsItsFallbackPage) {
  const fs::path root = unpack();
  auto host = e2e::Host::start({.frontend_url = "quorbin://localhost/index.html", .binary = root / kHost});
  std::string seen;
  const bool shown = wait_until(
      [&] {
        seen = pixel(host->display(), 300, 300);
        return seen == "#111827";
      },
      60s);
  host->screenshot("package-fallback");
  EXPECT_TRUE(shown) << "last colour " << seen << "\n" << host->stderr_text();
}

}  // namespace
