// Jan installation discovery over layouts laid out in the sandbox HOME.
#include "engine_fixture.hpp"
#include "jan_llm/jan_paths.hpp"

namespace jan_llm {
namespace {

using namespace engine_test;

// Builds folder trees under the sandbox HOME and checks what jan_find_paths makes of them: a data
// folder, an engines folder, a models folder and a server executable. The function takes no
// argument, so a test steers it through the disk and HOME alone and must finish its layout before
// the call. Expected values come from the same path helpers that made the layout. Some tests add
// files between two calls, which works only because a later call looks at the disk again.
fs::path mac_data() { return home() / "Library" / "Application Support" / "Jan"; }
fs::path dot_jan() { return home() / ".jan"; }
// The file stays empty, so a lookup that finds it goes by name and place, not by content.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ts::write_file(p, "");
}
// The result's members are optional, so wrapping the expected path lets a missing value fail the
// comparison instead of being dereferenced.
std::optional<std::string> text(const fs::path& p) { return p.string(); }

TEST(JanPaths, OnlyDotJanWithEngines) {
  LogCapture logs;
  fs::create_directories(dot_jan() / "engines" / "llama.cpp");
  auto p = jan_find_paths();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->jan_data_dir, text(dot_jan()));
  EXPECT_EQ(p->engines_dir, text(dot_jan() / "engines" / "llama.cpp"));
  EXPECT_EQ(p->models_dir, std::nullopt);
  EXPECT_EQ(p->llama_server_bin, std::nullopt);
  // The line leaves out the engines folder even though one was found; absent values read None.
  EXPECT_EQ(logs.find("Jan paths: "),
            "Jan paths: data=Some(\"" + dot_jan().string() + "\"), models=None, bin=None");
}

TEST(JanPaths, LoggedPathsAreEscapedAsDebugText) {
  LogCapture logs;
  // The quote and the backslash are the two characters under test: the log must show we"ird\home
  // as we\"ird\\home. The sandbox part is expected unchanged, so it must hold neither.
  const auto odd = ts::sandbox() / "we\"ird\\home";
  fs::create_directories(odd / ".jan");
  ::setenv("HOME", odd.c_str(), 1);
  ASSERT_TRUE(jan_find_paths());
  const auto sandbox = ts::sandbox().string();
  EXPECT_EQ(logs.find("Jan paths: "),
            "Jan paths: data=Some(\"" + sandbox + "/we\\\"ird\\\\home/.jan\"), models=None, bin=None");
}

TEST(JanPaths, NothingInstalled) {
  auto p = jan_find_paths();
  // Finding nothing is still a success, with four empty members.
  ASSERT_TRUE(p);
  EXPECT_EQ(platform::decode::encode(*p).dump(),
            R"({"jan_data_dir":null,"engines_dir":null,"models_dir":null,"llama_server_bin":null})");
}

TEST(JanPaths, MacDataFolderWinsAndEnginesAreLookedForOnlyThere) {
  fs::create_directories(mac_data());
  // A complete older installation sits in .jan, yet it must not be used as a fallback once the mac
  // folder is chosen.
  fs::create_directories(dot_jan() / "engines" / "llama.cpp");
  touch(dot_jan() / "engines" / "llama.cpp" / "llama-server");
  auto p = jan_find_paths();
  EXPECT_EQ(p->jan_data_dir, text(mac_data()));
  EXPECT_EQ(p->engines_dir, std::nullopt);
  EXPECT_EQ(p->llama_server_bin, std::nullopt);
}

TEST(JanPaths, WindowsRoamingFolderIsProbedToo) {
  auto roaming = home() / "AppData" / "Roaming" / "Jan";
  touch(roaming / "engines" / "llama.cpp" / "v1" / "server.exe");
  auto p = jan_find_paths();
  EXPECT_EQ(p->jan_data_dir, text(roaming));
  EXPECT_EQ(p->llama_server_bin, text(roaming / "engines" / "llama.cpp" / "v1" / "server.exe"));
}

TEST(JanPaths, ModelFolderOrderIgnoresTheDataFolder) {
  fs::create_directories(dot_jan() / "models");
  fs::create_directories(mac_data() / "models");
  EXPECT_EQ(jan_find_paths()->models_dir, text(mac_data() / "models"));
  // This folder lies outside the data folder, which is still the mac one, and wins over both
  // models folders made above.
  fs::create_directories(home() / "jan" / "models");
  EXPECT_EQ(jan_find_paths()->models_dir, text(home() / "jan" / "models"));
}

TEST(JanPaths, SubfolderExecutableBeatsOneInTheEnginesFolder) {
  auto engines = dot_jan() / "engines" / "llama.cpp";
  touch(engines / "llama-server");
  EXPECT_EQ(jan_find_paths()->llama_server_bin, text(engines / "llama-server"));
  // A subfolder without an executable must not end the search; the one beside it still counts.
  fs::create_directories(engines / "empty-variant");
  EXPECT_EQ(jan_find_paths()->llama_server_bin, text(engines / "llama-server"));
  touch(engines / "linux-avx2" / "llama-server");
  EXPECT_EQ(jan_find_paths()->llama_server_bin, text(engines / "linux-avx2" / "llama-server"));
}

TEST(JanPaths, NamesAreTriedInOrderInsideEachFolder) {
  auto engines = dot_jan() / "engines" / "llama.cpp";
  // Files are added from the least to the most preferred name, so each new one must displace the
  // last answer.
  touch(engines / "v" / "server.exe");
  EXPECT_EQ(jan_find_paths()->llama_server_bin, text(engines / "v" / "server.exe"));
  touch(engines / "v" / "server");
  EXPECT_EQ(jan_find_paths()->llama_server_bin, text(engines / "v" / "server"));
  touch(engines / "v" / "llama-server.exe");
  EXPECT_EQ(jan_find_paths()->llama_server_bin, text(engines / "v" / "llama-server.exe"));
}

TEST(JanPaths, EveryNameIsTriedInAFolderBeforeTheNextFolder) {
  auto engines = dot_jan() / "engines" / "llama.cpp";
  fs::create_directories(engines / "v1");
  fs::create_directories(engines / "v2");
  // Whichever folder the listing gives first holds only the last name.
  std::vector<fs::path> order;
  // The listing order is not specified, so the test reads it and then places the files to suit.
  for (const auto& e : fs::directory_iterator(engines)) order.push_back(e.path());
  ASSERT_EQ(order.size(), 2u);
  touch(order[0] / "server.exe");
  // This name ranks higher but sits in the second folder, so a search going name by name would
  // wrongly pick it.
  touch(order[1] / "llama-server");
  EXPECT_EQ(jan_find_paths()->llama_server_bin, text(order[0] / "server.exe"));
}

TEST(JanPaths, NewerLayoutIsPreferredAndLogged) {
  LogCapture logs;
  touch(dot_jan() / "engines" / "llama.cpp" / "v" / "llama-server");
  auto exe = mac_data() / "data" / "llamacpp" / "backends" / "b5000" / "linux-cuda" / "build" / "bin" /
             "llama-server";
  touch(exe);
  auto p = jan_find_paths();
  EXPECT_EQ(p->llama_server_bin, text(exe));
  EXPECT_EQ(p->engines_dir, std::nullopt);  // no engines/llama.cpp under the mac data folder
  EXPECT_EQ(logs.find("Found llama-server"), "Found llama-server (new Jan layout): " + exe.string());
}

TEST(JanPaths, NewerLayoutSkipsPlainFilesAtTheVersionLevel) {
  auto backends = mac_data() / "data" / "llamacpp" / "backends";
  // A plain file stands where a version folder is expected; trying to list it must not end the
  // search.
  touch(backends / "README");
  touch(backends / "v2" / "variant" / "build" / "bin" / "server");
  EXPECT_EQ(jan_find_paths()->llama_server_bin,
            text(backends / "v2" / "variant" / "build" / "bin" / "server"));
}

TEST(JanPaths, DataFolderThatIsAFile) {
  touch(dot_jan());
  auto p = jan_find_paths();
  // Existence is enough for the data folder; it need not be a directory.
  EXPECT_EQ(p->jan_data_dir, text(dot_jan()));
  EXPECT_EQ(p->engines_dir, std::nullopt);
}

TEST(JanPaths, DanglingLinksDoNotCount) {
  // The link's target does not exist, so the search must move on to the Roaming folder.
  fs::create_symlink(home() / "nowhere", dot_jan());
  auto engines = home() / "AppData" / "Roaming" / "Jan" / "engines" / "llama.cpp";
  fs::create_directories(engines / "v");
  fs::create_symlink(home() / "missing-binary", engines / "v" / "llama-server");
  touch(engines / "v" / "server");
  auto p = jan_find_paths();
  EXPECT_EQ(p->jan_data_dir, text(home() / "AppData" / "Roaming" / "Jan"));
  EXPECT_EQ(p->llama_server_bin, text(engines / "v" / "server"));
}

TEST(JanPaths, LinkedVariantFolderIsFollowed) {
  auto real = home() / "elsewhere";
  touch(real / "llama-server");
  auto engines = dot_jan() / "engines" / "llama.cpp";
  fs::create_directories(engines);
  fs::create_directory_symlink(real, engines / "linked");
  // The reported path keeps the link's name and is not resolved to the real folder.
  EXPECT_EQ(jan_find_paths()->llama_server_bin, text(engines / "linked" / "llama-server"));
}

}  // namespace
}  // namespace jan_llm
