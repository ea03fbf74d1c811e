// jan_list_models over real folders: depth, extensions, families, order and duplicates.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "jan_llm/models.hpp"

namespace {

using namespace models_test;
using jan_llm::ModelInfo;

// Builds model folders under a clean home, runs jan_list_models and checks which files are listed,
// with what fields and in which order. The scan covers three fixed places, home/jan/models, the
// Library folder and home/.jan/models, plus an optional custom folder named in the configuration
// file. Results are merged, sorted by path text and stripped of equal paths, and the log gives the
// final count. Since the configuration is read on every call, a test writes it just before
// listing.
class Listing : public ModelFilesTest {};

std::vector<std::string> paths_of(const std::vector<ModelInfo>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.path);
  return out;
}

// Returns a pointer into the caller's list, valid while that list lives unchanged, or null when no
// record has the name. The first match wins if several folders hold the same file name.
const ModelInfo* find_name(const std::vector<ModelInfo>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ModelInfo& m) { return m.name == name; });
  return it == list.end() ? nullptr : &*it;
}

TEST_F(Listing, NothingThereGivesAnEmptyListAndLogsZero) {
  EXPECT_TRUE(jan_llm::jan_list_models().empty());
  EXPECT_TRUE(logged("Found 0 GGUF models"));
}

TEST_F(Listing, ScansThreeLevelsBelowEachTopFolder) {
  testing_support::write_file(jan_models() / "top.gguf", "x");
  // Three folders down is the deepest level still read; the file in "d", one level further, must
  // not appear.
  testing_support::write_file(jan_models() / "a/b/c/m.gguf", "x");
  testing_support::write_file(jan_models() / "a/b/c/d/too-deep.gguf", "x");
  testing_support::write_file(home() / "custom/a/b/c/m.gguf", "x");
  testing_support::write_file(home() / "custom/a/b/c/d/too-deep.gguf", "x");
  write_config(R"({"custom_models_dir": ")" + (home() / "custom").string() + R"("})");
  auto list = jan_llm::jan_list_models();
  // The custom folder comes first because of its path text, not because it is configured: "custom"
  // sorts before "jan".
  EXPECT_EQ(paths_of(list), (std::vector<std::string>{(home() / "custom/a/b/c/m.gguf").string(),
                                                      (jan_models() / "a/b/c/m.gguf").string(),
                                                      (jan_models() / "top.gguf").string()}));
  EXPECT_TRUE(logged("Found 3 GGUF models"));
}

TEST_F(Listing, ExtensionRulesAndRecordFields) {
  // The upper-case extension still matches, and the record keeps the name's spelling.
  testing_support::write_file(jan_models() / "Qwen3-1.7B-Q8_0.GGUF", "x");
  testing_support::write_file(jan_models() / "notes.gguf.txt", "x");
  testing_support::write_file(jan_models() / "model.gguf.part", "x");
  // A name that is nothing but ".gguf" has no extension by the filesystem library's rules, since
  // the leading dot marks a hidden file.
  testing_support::write_file(jan_models() / ".gguf", "x");
  testing_support::write_file(jan_models() / "gguf", "x");
  fs::create_directories(jan_models() / "folder.gguf");  // a folder is descended, never listed
  auto list = jan_llm::jan_list_models();
  ASSERT_EQ(list.size(), 1u);
  const auto& m = list[0];
  EXPECT_EQ(m.path, (jan_models() / "Qwen3-1.7B-Q8_0.GGUF").string());
  EXPECT_EQ(m.id, m.path);
  EXPECT_EQ(m.name, "Qwen3-1.7B-Q8_0.GGUF");
  EXPECT_EQ(m.family, "Qwen");
  EXPECT_EQ(m.size_mb, 0u);
  EXPECT_EQ(platform::decode::encode(m).dump(), R"({"id":")" + m.path +
                                                    R"(","name":"Qwen3-1.7B-Q8_0.GGUF","path":")" + m.path +
                                                    R"(","size_mb":0,"family":"Qwen"})");
}

TEST_F(Listing, FamiliesFromTheFileName) {
  // Some names match several families, which pins the order of the checks: llama beats deepseek,
  // and mixtral beats dolphin. "tinydolphin" alone gives Phi, and a name without a known family
  // falls back to GGUF.
  const std::pair<const char*, const char*> cases[] = {
      {"deepseek-llama-8b.gguf", "Llama"}, {"dolphin-2.6-mixtral.gguf", "Mistral"},
      {"tinydolphin.gguf", "Phi"},         {"Yi-6B.gguf", "GGUF"},
      {"gemma-2b.gguf", "Gemma"},          {"DeepSeek-R1.gguf", "DeepSeek"},
  };
  for (const auto& [name, _] : cases) testing_support::write_file(dot_jan_models() / name, "x");
  auto list = jan_llm::jan_list_models();
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& [name, family] : cases) {
    auto* m = find_name(list, name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->family, family) << name;
  }
}

TEST_F(Listing, SizesAreWholeMebibytesFollowingLinks) {
  // One byte short of 1 MiB, so the size rounds down to 0.
  sparse(jan_models() / "small.gguf", 1'048'575);
  sparse(jan_models() / "big.gguf", 2720ull << 20);
  fs::create_symlink(jan_models() / "big.gguf", jan_models() / "link.gguf");
  // A link without a target has no size to read. It must neither end the scan nor vanish from the
  // list.
  fs::create_symlink(jan_models() / "missing-target", jan_models() / "dangling.gguf");
  auto list = jan_llm::jan_list_models();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(find_name(list, "small.gguf")->size_mb, 0u);
  EXPECT_EQ(find_name(list, "big.gguf")->size_mb, 2720u);
  EXPECT_EQ(find_name(list, "link.gguf")->size_mb, 2720u);
  EXPECT_EQ(find_name(list, "dangling.gguf")->size_mb, 0u);  // listed, size unknown
}

TEST_F(Listing, SortedInByteOrderAcrossAllFolders) {
  const fs::path m = home() / "custom" / "m";
  testing_support::write_file(m / "a.gguf", "x");
  testing_support::write_file(m / "B.gguf", "x");
  // Tells text order from path order: '.' (0x2E) sorts before '/' (0x2F), so "a.gguf" precedes
  // "a/b.gguf". Comparing paths by component would put them the other way round.
  testing_support::write_file(m / "a/b.gguf", "x");
  testing_support::write_file(mac_models() / "z.gguf", "x");
  testing_support::write_file(jan_models() / "y.gguf", "x");
  write_config(R"({"custom_models_dir": ")" + m.string() + R"("})");
  auto list = jan_llm::jan_list_models();
  // "Library" sorts before "custom", which sorts before "jan": upper case first.
  EXPECT_EQ(paths_of(list),
            (std::vector<std::string>{(mac_models() / "z.gguf").string(), (m / "B.gguf").string(),
                                      (m / "a.gguf").string(), (m / "a/b.gguf").string(),
                                      (jan_models() / "y.gguf").string()}));
}

TEST_F(Listing, CustomFolderNamingAJanFolderListsEachFileOnce) {
  testing_support::write_file(jan_models() / "one.gguf", "x");
  testing_support::write_file(jan_models() / "sub/two.gguf", "x");
  // The same folder is now scanned twice, as custom and as standard folder. Both passes give equal
  // path texts, so the repeats can be dropped.
  write_config(R"({"custom_models_dir": ")" + jan_models().string() + R"("})");
  auto list = jan_llm::jan_list_models();
  EXPECT_EQ(paths_of(list), (std::vector<std::string>{(jan_models() / "one.gguf").string(),
                                                      (jan_models() / "sub/two.gguf").string()}));
  EXPECT_TRUE(logged("Found 2 GGUF models"));
}

TEST_F(Listing, CustomFolderBelowAJanFolderListsEachFileOnce) {
  testing_support::write_file(jan_models() / "sub/two.gguf", "x");
  // "sub" is reached from two starting points, yet both spell the file's path the same way.
  write_config(R"({"custom_models_dir": ")" + (jan_models() / "sub").string() + R"("})");
  EXPECT_EQ(jan_llm::jan_list_models().size(), 1u);
}

TEST_F(Listing, SameFileThroughAnotherPathTextIsListedTwice) {
  testing_support::write_file(jan_models() / "one.gguf", "x");
  // Duplicates are recognised by path text, not by the file behind it, so the link gives the same
  // file a second record.
  fs::create_directory_symlink(jan_models(), home() / "custom");
  write_config(R"({"custom_models_dir": ")" + (home() / "custom").string() + R"("})");
  EXPECT_EQ(jan_llm::jan_list_models().size(), 2u);
}

TEST_F(Listing, UnusableCustomFolderValuesAreIgnored) {
  testing_support::write_file(jan_models() / "one.gguf", "x");
  // Would show up as an extra record if one of the broken values were still taken to mean this
  // folder.
  testing_support::write_file(home() / "custom" / "c.gguf", "x");
  const std::string custom = (home() / "custom").string();
  const std::string cases[] = {
      R"({"custom_models_dir": ""})",
      R"({"custom_models_dir": 5})",
      R"({"custom_models_dir": null})",
      R"({"custom_models_dir": ["x"]})",
      R"({"custom_models_dir": ")" + custom + R"(/missing"})",
      R"({"custom_models_dir": ")" + custom + R"(/c.gguf"})",   // a file, not a folder
      R"({"custom_models_dir": ")" + custom + R"(\u0000/x"})",  // would name `custom` in C calls
      R"(["custom_models_dir"])",
      R"({"custom_models_dir": )",
      "\xFF\xFE",
  };
  // Each round overwrites the same configuration file. Unusable content must cost no more than the
  // custom folder: the standard folders are still listed.
  for (const auto& text : cases) {
    write_config(text);
    EXPECT_EQ(paths_of(jan_llm::jan_list_models()),
              std::vector<std::string>{(jan_models() / "one.gguf").string()})
        << text;
  }
}

TEST_F(Listing, CustomFolderIsReadOnlyFromTheConfigurationFile) {
  EXPECT_EQ(jan_llm::get_custom_models_dir(), std::nullopt);
  write_config(R"({"serper_api_key": "k", "custom_models_dir": " ~/models "})");
  // The blanks are not trimmed and the tilde is not expanded.
  EXPECT_EQ(jan_llm::get_custom_models_dir(), fs::path(" ~/models "));  // taken as it stands
}

TEST_F(Listing, RelativeCustomFolderKeepsItsForm) {
  const fs::path cwd = fs::current_path();
  const fs::path work = testing_support::make_dir("cwd-listing");
  testing_support::write_file(work / "rel/r.gguf", "x");
  // Both the scan and the relative folder depend on the working folder, which is restored before
  // the check so that a failure cannot affect later tests.
  fs::current_path(work);
  write_config(R"({"custom_models_dir": "rel"})");
  auto list = jan_llm::jan_list_models();
  fs::current_path(cwd);
  EXPECT_EQ(paths_of(list), std::vector<std::string>{"rel/r.gguf"});
}

TEST_F(Listing, PathsKeepTheFormOfARelativeHome) {
  const fs::path cwd = fs::current_path();
  const fs::path work = testing_support::make_dir("cwd-nohome");
  testing_support::write_file(work / "jan/models/here.gguf", "x");
  // Copied before HOME changes, because home() reads the variable anew each time. Without the
  // restore, the next SetUp would clear folders below the working folder instead of the test home.
  const std::string saved_home = home().string();
  fs::current_path(work);
  ::setenv("HOME", ".", 1);
  auto list = jan_llm::jan_list_models();
  ::setenv("HOME", saved_home.c_str(), 1);
  fs::current_path(cwd);
  // The "./" from HOME survives: paths are neither normalised nor made absolute.
  EXPECT_EQ(paths_of(list), std::vector<std::string>{"./jan/models/here.gguf"});
}

}  // namespace
