// The entitlements file and which linked libraries are re-signed.
#include <gtest/gtest.h>

#include "jan_llm/resign.hpp"

namespace jan_llm {
namespace {

// Pins the two inputs of re-signing: the entitlements text, by size, line count, opening and
// ending, and the choice of libraries from an otool listing. The choice has two stages, first by
// path alone and then by whether the file exists, so the first can be tested with invented paths.
TEST(Entitlements, FixedPropertyList) {
  auto p = entitlements_plist();
  EXPECT_EQ(p.size(), 392u);
  // Eleven newlines and none at the end make twelve lines.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 11);
  EXPECT_NE(p.back(), '\n');
  EXPECT_TRUE(
      p.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                    "\"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"));
  EXPECT_NE(p.find("  <key>com.apple.security.cs.allow-unsigned-executable-memory</key>\n  "
                   "<true/>\n</dict>\n</plist>"),
            std::string_view::npos);
}

TEST(OtoolListing, OnlyHomebrewAndLocalDylibsQualify) {
  const std::string out =
      "/path/llama-server:\n"
      "\t/usr/local/opt/libomp/lib/libomp.dylib (compatibility version 5.0.0, current version 5.0.0)\n"
      "\t/opt/homebrew/lib/libggml.dylib (compatibility version 0.0.0)\n"
      "\t/usr/lib/libc++.1.dylib (compatibility version 1.0.0)\n"
      "\t/System/Library/Frameworks/Metal.framework/Versions/A/Metal (compatibility version 1.0.0)\n"
      "\t/usr/local/lib/libfoo.so (compatibility version 1.0.0)\n"
      "\t@rpath/libllama.dylib (compatibility version 0.0.0)\n"
      "/opt/homebrew/lib/bare.dylib\n";
  // Listing order is kept, and a line without version details still counts. System paths, the
  // @rpath entry and the .so file under /usr/local drop out.
  EXPECT_EQ(otool_library_candidates(out),
            (std::vector<std::string>{"/usr/local/opt/libomp/lib/libomp.dylib",
                                      "/opt/homebrew/lib/libggml.dylib", "/opt/homebrew/lib/bare.dylib"}));
  // None of them exists on this machine, so none is signed.
  EXPECT_TRUE(libraries_to_sign(out).empty());
}

}  // namespace
}  // namespace jan_llm
