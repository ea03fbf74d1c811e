// The catalogue and the default-model check against sparse files at the two thresholds.
#include "jan_llm/catalogue.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace models_test;

class Catalogue : public ModelFilesTest {
 protected:
  // Members are initialised in the order of declaration, so family1 has to stay above
  // default_file, which is built from it.
  const fs::path family1 = jan_models() / "jan-v3-4b";
  const fs::path default_file = family1 / "Jan-v3-4b-base-instruct-Q4_K_M.gguf";
};

// Returns a copy, so callers may pass a temporary list and keep the entry after the list is gone.
// A name that is not listed gives a null value.
platform::Value entry(const platform::Value& list, std::string_view file) {
  for (const auto& e : list)
    if (e["file_name"] == file) return e;
  return nullptr;
}

TEST_F(Catalogue, ElevenEntriesWithSortedKeysAndNoPathsOnAnEmptyMachine) {
  auto list = jan_llm::jan_list_nano_quants();
  ASSERT_EQ(list.size(), 11u);
  int defaults = 0;
  for (const auto& e : list) {
    std::vector<std::string> keys;
    // The keys are collected in the order of iteration, so the comparison below checks their order
    // as well as their names.
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"dest_dir_name", "download_url", "family", "family_label",
                                        "file_name", "is_default", "path", "quant", "ram_hint", "size_mb"}));
    EXPECT_TRUE(e["path"].is_null());
    EXPECT_EQ(e["is_default"].get<bool>(), e["quant"] == "Q4_K_M");
    // Adds 1 for each entry marked as default; the total of 3 means one Q4_K_M entry in each of
    // the three families.
    defaults += e["is_default"].get<bool>();
  }
  EXPECT_EQ(defaults, 3);
  EXPECT_EQ(
      list[0].dump(),
      R"({"dest_dir_name":"jan-v3-4b","download_url":")" + std::string(jan_llm::model_host()) +
          R"(/janhq/Jan-v3-4B-base-instruct-gguf/resolve/main/Jan-v3-4b-base-instruct-Q3_K_M.gguf?download=true",)"
          R"("family":"jan-v3-4b","family_label":"Jan-v3-4B","file_name":"Jan-v3-4b-base-instruct-Q3_K_M.gguf",)"
          R"("is_default":false,"path":null,"quant":"Q3_K_M","ram_hint":">8 GB","size_mb":2240})");
  // The three bytes E2 80 93 are the UTF-8 form of an en dash. The literal is split after them
  // because a hex escape takes in every hex digit that follows, and would swallow the 12.
  EXPECT_EQ(list[10]["ram_hint"],
            "8\xE2\x80\x93"
            "12 GB");
  // Entries 0 to 4 are the Jan family, so index 5 is the first of the next one, whose folder name
  // differs from its family key "qwen3-4b".
  EXPECT_EQ(list[5]["dest_dir_name"], "qwen3-4b-thinking-2507");
}

TEST_F(Catalogue, EveryEntryCarriesItsFamilyAndAddress) {
  struct Want {
    const char* family;
    const char* label;
    const char* ram;
    const char* dir;
    const char* repo;
    const char* quant;
    const char* file;
    int size_mb;
  };
  const char* const jan = "/janhq/Jan-v3-4B-base-instruct-gguf";
  const char* const q4 = "/quantmill/Qwen3-4B-Thinking-2507-GGUF";
  const char* const q17 = "/quantmill/Qwen3-1.7B-GGUF";
  // The rows are compared by position, so the order of the catalogue is fixed by this table along
  // with its content. A new entry has to be added here at the same place.
  const Want want[] = {
      {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "jan-v3-4b", jan, "Q3_K_M", "Jan-v3-4b-base-instruct-Q3_K_M.gguf",
       2240},
      {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "jan-v3-4b", jan, "Q4_K_M", "Jan-v3-4b-base-instruct-Q4_K_M.gguf",
       2720},
      {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "jan-v3-4b", jan, "Q4_K_XL", "Jan-v3-4b-base-instruct-Q4_K_XL.gguf",
       3000},
      {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "jan-v3-4b", jan, "Q5_K_M", "Jan-v3-4b-base-instruct-Q5_K_M.gguf",
       3160},
      {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "jan-v3-4b", jan, "Q8_0", "Jan-v3-4b-base-instruct-Q8_0.gguf",
       4690},
      {"qwen3-4b", "Qwen3-4B Thinking", ">12 GB", "qwen3-4b-thinking-2507", q4, "Q4_K_M",
       "Qwen3-4B-Thinking-2507-Q4_K_M.gguf", 2500},
      {"qwen3-4b", "Qwen3-4B Thinking", ">12 GB", "qwen3-4b-thinking-2507", q4, "Q5_K_M",
       "Qwen3-4B-Thinking-2507-Q5_K_M.gguf", 3100},
      {"qwen3-4b", "Qwen3-4B Thinking", ">12 GB", "qwen3-4b-thinking-2507", q4, "Q8_0",
       "Qwen3-4B-Thinking-2507-Q8_0.gguf", 4700},
      {"qwen3-1.7b", "Qwen3-1.7B",
       "8\xE2\x80\x93"
       "12 GB",
       "qwen3-1.7b", q17, "Q4_K_M", "Qwen3-1.7B-Q4_K_M.gguf", 1100},
      {"qwen3-1.7b", "Qwen3-1.7B",
       "8\xE2\x80\x93"
       "12 GB",
       "qwen3-1.7b", q17, "Q5_K_M", "Qwen3-1.7B-Q5_K_M.gguf", 1400},
      {"qwen3-1.7b", "Qwen3-1.7B",
       "8\xE2\x80\x93"
       "12 GB",
       "qwen3-1.7b", q17, "Q8_0", "Qwen3-1.7B-Q8_0.gguf", 1900},
  };
  auto list = jan_llm::jan_list_nano_quants();
  // This has to be an ASSERT: the loop below indexes the list by the size of the table and must
  // not run past its end.
  ASSERT_EQ(list.size(), std::size(want));
  const std::string host(jan_llm::model_host());
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& e = list[i];
    const auto& w = want[i];
    EXPECT_EQ(e["family"], w.family) << i;
    EXPECT_EQ(e["family_label"], w.label) << i;
    EXPECT_EQ(e["ram_hint"], w.ram) << i;
    EXPECT_EQ(e["dest_dir_name"], w.dir) << i;
    EXPECT_EQ(e["quant"], w.quant) << i;
    EXPECT_EQ(e["file_name"], w.file) << i;
    EXPECT_EQ(e["size_mb"], w.size_mb) << i;
    EXPECT_EQ(e["download_url"], host + w.repo + "/resolve/main/" + w.file + "?download=true") << i;
  }
}

TEST_F(Catalogue, TheTwoPresenceThresholds) {
  struct Case {
    std::uintmax_t size;
    bool in_catalogue;
    bool is_default_present;
  };
  // The default check wants more than 100,000,000 bytes, so exactly that many fails and one more
  // passes. The catalogue wants at least 105,906,176 bytes, which is 101 x 1024 x 1024, so one
  // byte less fails. Between the two limits a file counts as the default model while its catalogue
  // path is still null.
  const Case cases[] = {
      {100'000'000, false, false}, {100'000'001, false, true}, {102'000'000, false, true},
      {105'906'175, false, true},  {105'906'176, true, true},
  };
  for (const auto& c : cases) {
    sparse(default_file, c.size);
    auto e = entry(jan_llm::jan_list_nano_quants(), "Jan-v3-4b-base-instruct-Q4_K_M.gguf");
    // A default-constructed value is JSON null, which is what the catalogue gives for a file it
    // does not count as present.
    const platform::Value want_path =
        c.in_catalogue ? platform::Value(default_file.string()) : platform::Value();
    EXPECT_EQ(e["path"], want_path) << c.size;
    const auto want_found = c.is_default_present ? std::optional(default_file.string()) : std::nullopt;
    EXPECT_EQ(jan_llm::jan_check_default_model(std::nullopt), want_found) << c.size;
  }
  EXPECT_TRUE(logs().empty());  // neither command logs, found or not
}

TEST_F(Catalogue, TheJanFolderWinsOverTheMacFolder) {
  const fs::path mac = mac_models() / "jan-v3-4b" / "Jan-v3-4b-base-instruct-Q4_K_M.gguf";
  sparse(mac, 200'000'000);
  EXPECT_EQ(jan_llm::jan_check_default_model(std::nullopt), mac.string());
  EXPECT_EQ(entry(jan_llm::jan_list_nano_quants(), "Jan-v3-4b-base-instruct-Q4_K_M.gguf")["path"],
            mac.string());
  // Both files now exist with the same size, so only the order in which the folders are searched
  // can explain the change of answer.
  sparse(default_file, 200'000'000);
  EXPECT_EQ(jan_llm::jan_check_default_model(std::nullopt), default_file.string());
  EXPECT_EQ(entry(jan_llm::jan_list_nano_quants(), "Jan-v3-4b-base-instruct-Q4_K_M.gguf")["path"],
            default_file.string());
}

TEST_F(Catalogue, OnlyTheDestinationFolderOfTheFamilyCounts) {
  // The three decoys are large enough to pass both limits, so only their location can rule them
  // out: a folder named after the family key, the right folder under another root, and a file
  // directly in the models folder.
  sparse(jan_models() / "qwen3-4b" / "Qwen3-4B-Thinking-2507-Q8_0.gguf", 200'000'000);  // family key
  sparse(dot_jan_models() / "jan-v3-4b" / "Jan-v3-4b-base-instruct-Q4_K_M.gguf", 200'000'000);
  sparse(jan_models() / "Jan-v3-4b-base-instruct-Q4_K_M.gguf", 200'000'000);  // no family folder
  for (const auto& e : jan_llm::jan_list_nano_quants()) EXPECT_TRUE(e["path"].is_null()) << e.dump();
  EXPECT_EQ(jan_llm::jan_check_default_model(std::nullopt), std::nullopt);

  const fs::path right = jan_models() / "qwen3-4b-thinking-2507" / "Qwen3-4B-Thinking-2507-Q8_0.gguf";
  sparse(right, 200'000'000);
  EXPECT_EQ(entry(jan_llm::jan_list_nano_quants(), "Qwen3-4B-Thinking-2507-Q8_0.gguf")["path"],
            right.string());
}

TEST_F(Catalogue, DefaultCheckBuildsTheFileNameFromTheQuant) {
  const fs::path q8 = sparse(family1 / "Jan-v3-4b-base-instruct-Q8_0.gguf", 200'000'000);
  EXPECT_EQ(jan_llm::jan_check_default_model("Q8_0"), q8.string());
  // Without a quant the check looks for the Q4_K_M file, and the Q8_0 file that is present does
  // not stand in for it.
  EXPECT_EQ(jan_llm::jan_check_default_model(std::nullopt), std::nullopt);
  EXPECT_EQ(jan_llm::jan_check_default_model(""), std::nullopt);
  const fs::path bare = sparse(family1 / "Jan-v3-4b-base-instruct-.gguf", 200'000'000);
  EXPECT_EQ(jan_llm::jan_check_default_model(""), bare.string());
}

TEST_F(Catalogue, AQuantCannotReachOutsideTheFamilyFolders) {
  // "<folder>/Jan-v3-4b-base-instruct-/../../x.gguf" would resolve once that folder exists.
  fs::create_directories(family1 / "Jan-v3-4b-base-instruct-");
  // From the folder created above, the first ".." leads to the family folder and the second to the
  // models folder, where this file lies. It is large enough to count, so the missing result must
  // come from how the quant itself is treated.
  sparse(jan_models() / "x.gguf", 200'000'000);
  EXPECT_EQ(jan_llm::jan_check_default_model("/../../x"), std::nullopt);
}

TEST_F(Catalogue, FindModelFileTakesTheFirstQualifyingFolder) {
  const fs::path a = testing_support::make_dir("find-a");
  const fs::path b = testing_support::make_dir("find-b");
  // The file in the first folder is one byte under the catalogue limit. The search must pass over
  // it and go on to the next folder rather than stop at the first file with the right name.
  sparse(a / "m.gguf", 105'906'175);
  sparse(b / "m.gguf", 105'906'176);
  EXPECT_EQ(jan_llm::find_model_file({a, b}, "m.gguf"), (b / "m.gguf").string());
  // One more byte makes the first file qualify, and the order of the folders then decides in its
  // favour.
  sparse(a / "m.gguf", 105'906'176);
  EXPECT_EQ(jan_llm::find_model_file({a, b}, "m.gguf"), (a / "m.gguf").string());
  EXPECT_EQ(jan_llm::find_model_file({}, "m.gguf"), std::nullopt);
  EXPECT_EQ(jan_llm::find_model_file({a}, "other.gguf"), std::nullopt);
}

}  // namespace
