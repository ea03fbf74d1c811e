// Pure rules of the model files: extensions, families, the catalogue table, the download's
// address and size-header rules, and which page-given names are accepted.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jan_llm/catalogue.hpp"
#include "jan_llm/download.hpp"
#include "jan_llm/models.hpp"

namespace {

using namespace jan_llm;

TEST(FileExtension, FollowsTheLastDotAndIgnoresALeadingOne) {
  struct Case {
    std::string name;
    std::optional<std::string> ext;
  };
  // A dot at the very start does not begin an extension, so ".gguf" has none, but in "..gguf" the
  // last dot is the second one and counts. "a." has an extension that is present and empty, which
  // is not the same as having none. The letter case is kept, so a caller that wants to match
  // "gguf" has to allow for "GGUF".
  const Case cases[] = {
      {"model.gguf", "gguf"},
      {"model.GGUF", "GGUF"},
      {"model.gguf.part", "part"},
      {".gguf", std::nullopt},
      {"gguf", std::nullopt},
      {"..gguf", "gguf"},
      {"a.", ""},
      {"..", std::nullopt},
      {"notes.gguf.txt", "txt"},
  };
  for (const auto& c : cases) {
    auto got = model_store::file_extension(c.name);
    // Presence is compared first and ends the test on a mismatch, because the lines below
    // dereference both optionals.
    ASSERT_EQ(got.has_value(), c.ext.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.ext) << c.name;
    }
  }
}

TEST(ModelFamily, FirstMatchingRuleAnywhereInTheName) {
  // The order of the rules decides, not the place in the name. "deepseek-llama-8b" contains two
  // families and Llama is tested before DeepSeek; in the same way Mistral wins over Phi for the
  // mixtral name. Phi is also found inside "dolphin", and a name that matches no rule gives
  // "GGUF".
  const std::pair<const char*, const char*> cases[] = {
      {"Qwen3-1.7B-Q8_0.GGUF", "Qwen"},
      {"deepseek-llama-8b.gguf", "Llama"},
      {"dolphin-2.6-mixtral.gguf", "Mistral"},
      {"Mistral-7B.gguf", "Mistral"},
      {"gemma-2b.gguf", "Gemma"},
      {"tinydolphin.gguf", "Phi"},
      {"DeepSeek-R1.gguf", "DeepSeek"},
      {"Yi-6B.gguf", "GGUF"},
      {"qwen-llama-phi.gguf", "Qwen"},
      // The name is lower-cased before the substring tests.
      {"LLAMA-3.gguf", "Llama"},
  };
  for (const auto& [name, family] : cases) EXPECT_EQ(model_store::model_family(name), family) << name;
}

TEST(Catalogue, RowsAndFamiliesAreExactlyAsTabled) {
  struct Row {
    const char* family;
    const char* quant;
    const char* file;
    std::uint64_t mb;
  };
  // The order is part of the check, as other code picks rows by position: the default download is
  // the second row.
  const Row expected[] = {
      {"jan-v3-4b", "Q3_K_M", "Jan-v3-4b-base-instruct-Q3_K_M.gguf", 2240},
      {"jan-v3-4b", "Q4_K_M", "Jan-v3-4b-base-instruct-Q4_K_M.gguf", 2720},
      {"jan-v3-4b", "Q4_K_XL", "Jan-v3-4b-base-instruct-Q4_K_XL.gguf", 3000},
      {"jan-v3-4b", "Q5_K_M", "Jan-v3-4b-base-instruct-Q5_K_M.gguf", 3160},
      {"jan-v3-4b", "Q8_0", "Jan-v3-4b-base-instruct-Q8_0.gguf", 4690},
      {"qwen3-4b", "Q4_K_M", "Qwen3-4B-Thinking-2507-Q4_K_M.gguf", 2500},
      {"qwen3-4b", "Q5_K_M", "Qwen3-4B-Thinking-2507-Q5_K_M.gguf", 3100},
      {"qwen3-4b", "Q8_0", "Qwen3-4B-Thinking-2507-Q8_0.gguf", 4700},
      {"qwen3-1.7b", "Q4_K_M", "Qwen3-1.7B-Q4_K_M.gguf", 1100},
      {"qwen3-1.7b", "Q5_K_M", "Qwen3-1.7B-Q5_K_M.gguf", 1400},
      {"qwen3-1.7b", "Q8_0", "Qwen3-1.7B-Q8_0.gguf", 1900},
  };
  auto rows = catalogue_rows();
  auto fams = catalogue_families();
  // The lengths must agree before the loop, which uses the same index for both tables.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A row holds its family as an index into the family table, so reordering the families without
    // changing the rows would fail here.
    EXPECT_EQ(fams[rows[i].family].family, expected[i].family) << i;
    EXPECT_EQ(rows[i].quant, expected[i].quant) << i;
    EXPECT_EQ(rows[i].file_name, expected[i].file) << i;
    EXPECT_EQ(rows[i].size_mb, expected[i].mb) << i;
  }
  ASSERT_EQ(fams.size(), 3u);
  EXPECT_EQ(fams[0].family_label, "Jan-v3-4B");
  EXPECT_EQ(fams[1].family_label, "Qwen3-4B Thinking");
  EXPECT_EQ(fams[2].family_label, "Qwen3-1.7B");
  EXPECT_EQ(fams[0].ram_hint, ">8 GB");
  EXPECT_EQ(fams[1].ram_hint, ">12 GB");
  // The dash is written as its three UTF-8 bytes. The literal has to be split after them, because
  // the digits of "12" would otherwise be read as part of the last hex escape.
  EXPECT_EQ(fams[2].ram_hint,
            "8\xE2\x80\x93"
            "12 GB");  // en dash, not a hyphen
  // The folder name is not always the family key: the second family has the key "qwen3-4b" but a
  // longer folder name. Neither can be derived from the other.
  EXPECT_EQ(fams[0].dest_dir_name, "jan-v3-4b");
  EXPECT_EQ(fams[1].dest_dir_name, "qwen3-4b-thinking-2507");
  EXPECT_EQ(fams[2].dest_dir_name, "qwen3-1.7b");
}

TEST(Catalogue, AddressesAreBuiltFromTheHost) {
  auto fams = catalogue_families();
  // This host has no slash at its end and the next one has. Both must give exactly one slash
  // between the host and the path.
  EXPECT_EQ(family_base_url(fams[1], "https://models.example"),
            "https://models.example/quantmill/Qwen3-4B-Thinking-2507-GGUF/resolve/main");
  EXPECT_EQ(family_base_url(fams[0], "https://models.example/"),
            "https://models.example/janhq/Jan-v3-4B-base-instruct-gguf/resolve/main");
  EXPECT_EQ(catalogue_download_url(catalogue_rows()[0], "https://h"),
            "https://h/janhq/Jan-v3-4B-base-instruct-gguf/resolve/main/"
            "Jan-v3-4b-base-instruct-Q3_K_M.gguf?download=true");
  // The download's default is the catalogue's default entry of the first family.
  EXPECT_EQ(default_download_url(), catalogue_download_url(catalogue_rows()[1]));
  // Spells the address out in full. The comparison above would still hold if the second row itself
  // changed, and this one would not.
  EXPECT_EQ(default_download_url(), std::string(model_host()) +
                                        "/janhq/Jan-v3-4B-base-instruct-gguf/resolve/main/"
                                        "Jan-v3-4b-base-instruct-Q4_K_M.gguf?download=true");
  // The address expected above joins the host and a path that begins with a slash, so a host
  // ending in one would double it.
  EXPECT_NE(model_host().back(), '/');
}

TEST(ProbeUrl, AddsTheQueryOnlyWhenThereIsNone) {
  // Any question mark counts as an existing query, even one with nothing after it or with another
  // key. Adding a second one would spoil the address.
  EXPECT_EQ(model_download::probe_url("http://h/m.gguf"), "http://h/m.gguf?download=true");
  EXPECT_EQ(model_download::probe_url("http://h/m.gguf?download=true"), "http://h/m.gguf?download=true");
  EXPECT_EQ(model_download::probe_url("http://h/m.gguf?x=1"), "http://h/m.gguf?x=1");
  EXPECT_EQ(model_download::probe_url("http://h/?"), "http://h/?");
}

TEST(LinkedSize, DecimalU64WithAnOptionalPlus) {
  // The result is absent for a bad text and not 0, since "0" is itself valid. One plus is allowed
  // but needs digits after it. Blanks are not trimmed, and a number past 64 bits is refused
  // instead of wrapping round.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"1048576", 1048576},
      {"+1048576", 1048576},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},   // one past u64
      {"100000000000000000000", std::nullopt},  // 21 digits
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1\xC3\xA9", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(model_download::parse_linked_size(text), want) << text;
}

TEST(ProbedSize, ContentLengthFirstThenLinkedSize) {
  platform::http::Response r;
  // The header is found whatever its letter case: here it has capitals, further down it is in
  // lower case.
  r.headers = {{"X-Linked-Size", "+2097152"}};
  EXPECT_EQ(model_download::probed_size(r), 2097152u);
  r.content_length = 5;
  EXPECT_EQ(model_download::probed_size(r), 5u);  // the declared length wins
  r.content_length.reset();
  // An unreadable size gives 0, the same as having no header at all, so a caller has to take 0 as
  // unknown.
  r.headers = {{"x-linked-size", "2x"}};
  EXPECT_EQ(model_download::probed_size(r), 0u);
  r.headers = {{"x-linked-size", "7"}, {"x-linked-size", "9"}};
  EXPECT_EQ(model_download::probed_size(r), 7u);  // the first value
  r.headers.clear();
  EXPECT_EQ(model_download::probed_size(r), 0u);
}

TEST(PlainName, OnlySinglePathComponents) {
  // Three dots are an ordinary file name; only "." and ".." have a meaning of their own in a path.
  // The last name is built with its length, 3, because the literal alone would end at the NUL
  // byte. Such a name is refused, as C file functions would read only the part before the NUL.
  const std::pair<std::string, bool> cases[] = {
      {"Jan-v3-4b-base-instruct-Q4_K_M.gguf", true},
      {"jan-v3-4b", true},
      {".hidden.gguf", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"../x.gguf", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(model_download::is_plain_name(name), ok) << name;
}

}  // namespace
