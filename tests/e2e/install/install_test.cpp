// CMake's install into a private prefix: the host, its PDF helper, the desktop entry, the
// icons and the AppStream data where a Linux desktop looks for them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Width and height from a PNG's header.
std::pair<unsigned, unsigned> png_size(const fs::path& p) {
  // An unreadable or short file falls to the size check below instead of being indexed.
  const std::string d = read_file(p);
  // A PNG opens with 8 signature bytes, then the IHDR chunk's 4-byte length and 4-byte type, so
  // width and height fill bytes 16 to 23. Needing 24 bytes keeps both reads in range, and {0, 0}
  // equals none of the expected icon sizes.
  if (d.size() < 24 || d.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  // PNG integers are big-endian. The cast through unsigned char stops a byte of 0x80 or more from
  // sign-extending where char is signed; the bytes 00 00 01 00 give 256.
  auto be = [&](std::size_t i) {
    return (unsigned(static_cast<unsigned char>(d[i])) << 24) |
           (unsigned(static_cast<unsigned char>(d[i + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(d[i + 2])) << 8) |
           unsigned(static_cast<unsigned char>(d[i + 3]));
  };
  return {be(16), be(20)};
}

TEST(Install, PutsTheHostItsHelperTheDesktopEntryTheIconsAndTheMetainfo) {
  const fs::path prefix = make_dir("prefix");
  // The shell opens install.log before cmake runs, so the prefix folder must already exist.
  const std::string cmd = std::string(QUORBIN_CMAKE_COMMAND) + " --install '" + binary_dir().string() +
                          "' --prefix '" + prefix.string() + "' > '" + (prefix / "install.log").string() +
                          "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(prefix / "install.log");

  for (const char* exe :
       {"bin/quorbin-ai", "lib/quorbin-ai/quorbin-pdf-text", "lib/quorbin-ai/quorbin-run-guard"}) {
    struct stat st {};
    ASSERT_EQ(::stat((prefix / exe).c_str(), &st), 0) << exe;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << exe;
  }
  const std::string entry = read_file(prefix / "share/applications/com.quorai.code.desktop");
  // The newline in each text pins the end of the value: "Exec=quorbin-ai\n" does not match a line
  // with further arguments.
  for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Name=Quorbin AI\n",
                           "Exec=quorbin-ai\n", "Icon=com.quorai.code\n", "Terminal=false\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;

  const std::pair<const char*, unsigned> icons[] = {{"32x32", 32}, {"128x128", 128}, {"256x256", 256}};
  for (const auto& [dir, size] : icons) {
    const fs::path icon = prefix / "share/icons/hicolor" / dir / "apps/com.quorai.code.png";
    ASSERT_TRUE(fs::exists(icon)) << icon;
    EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
  }
  const std::string metainfo = read_file(prefix / "share/metainfo/com.quorai.code.metainfo.xml");
  EXPECT_NE(metainfo.find("<id>com.quorai.code</id>"), std::string::npos) << metainfo;
  // The text stops at the quote that closes the version, so other attributes may follow it.
  EXPECT_NE(metainfo.find("<release version=\"" QUORBIN_VERSION "\""), std::string::npos) << metainfo;
}

}  // namespace
