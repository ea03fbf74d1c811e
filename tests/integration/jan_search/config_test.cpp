// jan-config.json: where it lives, how the key is looked up and stored, what status shows.
#include "jan_search/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/cmd_jan_search.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Checks how the search key is stored in jan-config.json, looked up and shown in masked form, both
// through the jan_search functions and through the command handlers on top of them. The expected
// path is built here from HOME, apart from config_path, so tests can prepare the file and then
// compare its bytes and mode directly. A key in SERPER_API_KEY beats the stored one and the
// environment belongs to the whole process, so tests that set the variable remove it at their end.
fs::path config_file() { return fs::path(std::getenv("HOME")) / ".scrivlo-desktop" / "jan-config.json"; }

// The mask keeps the set-id and sticky bits beside the permissions, so a comparison with 0600 also
// fails on a stray special bit.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Packs a command the way the handlers receive it. The name matters as well as the arguments,
// because the handlers' error texts quote it.
shell::Invocation call(std::string command, platform::Value args) {
  shell::Invocation inv;
  inv.command = std::move(command);
  inv.payload.json = std::move(args);
  return inv;
}

TEST(ConfigPath, BelowTheHomeFolder) {
  EXPECT_EQ(jan_search::config_path(), config_file());
  EXPECT_EQ(jan_search::config_path_in(fs::path("/h")), fs::path("/h/.scrivlo-desktop/jan-config.json"));
}

TEST(ConfigPath, WithoutHomeFolderTheWorkingFolderStandsIn) {
  fs::path rel = jan_search::config_path_in(std::nullopt);
  // Path comparison goes element by element, so the leading "./" is part of the expected result.
  EXPECT_EQ(rel, fs::path("./.scrivlo-desktop/jan-config.json"));
  EXPECT_TRUE(rel.is_relative());

  fs::path work = make_dir("work");
  fs::path old = fs::current_path();
  // The relative path is resolved when the store runs, so the working folder changes just before
  // it. It is put back before the assertion, which could otherwise return with the process still
  // in the other folder.
  fs::current_path(work);
  auto stored = jan_search::set_serper_key_at(rel, "k-123456789");
  fs::current_path(old);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(read_file(work / ".scrivlo-desktop" / "jan-config.json"),
            "{\n  \"serper_api_key\": \"k-123456789\"\n}");
}

TEST(SerperKey, StoreKeepsOtherMembersSortedWithoutFinalNewline) {
  // The members are unsorted at both levels and include a non-ASCII character, a fraction, a null
  // and an empty object. The rewrite must sort the names, keep the values and leave é unescaped.
  write_file(
      config_file(),
      R"({"custom_models_dir": "/models/é", "zeta": {"b": [1, 2.5, {}], "a": null}, "serper_api_key": "old"})");
  ASSERT_TRUE(jan_search::set_serper_key("  new key  "));
  EXPECT_EQ(read_file(config_file()),
            "{\n"
            "  \"custom_models_dir\": \"/models/é\",\n"
            "  \"serper_api_key\": \"  new key  \",\n"
            "  \"zeta\": {\n"
            "    \"a\": null,\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  // The blanks around the key survive both the store and the lookup; nothing trims them.
  EXPECT_EQ(jan_search::get_serper_key(), "  new key  ");
}

TEST(SerperKey, FileHoldingOnlyCustomModelsDir) {
  write_file(config_file(), R"({"custom_models_dir":"/m"})");
  ASSERT_TRUE(jan_search::set_serper_key("abc"));
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"custom_models_dir\": \"/m\",\n  \"serper_api_key\": \"abc\"\n}");
}

TEST(SerperKey, FilesThatHoldNoObject) {
  // Valid JSON that is no object, broken JSON, an empty file and bytes that are not UTF-8 are
  // treated alike: the lookup finds no key, and the next store replaces the whole content.
  const char* contents[] = {
      "[\"serper_api_key\", \"x\"]", "42", "null", "\"key\"", "true", "{not json", "", "\xff\xfe{}"};
  for (const char* c : contents) {
    write_file(config_file(), c);
    EXPECT_EQ(jan_search::get_serper_key(), "") << c;
    ASSERT_TRUE(jan_search::set_serper_key("fresh")) << c;
    EXPECT_EQ(read_file(config_file()), "{\n  \"serper_api_key\": \"fresh\"\n}") << c;
  }
}

TEST(SerperKey, LookupIgnoresMembersOfAnotherType) {
  // Other types are not converted, so the number 12 does not become the key "12".
  const char* contents[] = {R"({"serper_api_key": 12})", R"({"serper_api_key": null})",
                            R"({"serper_api_key": ""})", R"({"other": "x"})"};
  for (const char* c : contents) {
    write_file(config_file(), c);
    EXPECT_EQ(jan_search::get_serper_key(), "") << c;
  }
  fs::remove(config_file());
  EXPECT_EQ(jan_search::get_serper_key(), "");
}

TEST(SerperKey, EnvironmentComesFirstOnlyWhenNotEmpty) {
  ASSERT_TRUE(jan_search::set_serper_key("from-file-key"));
  ::setenv("SERPER_API_KEY", "", 1);
  EXPECT_EQ(jan_search::get_serper_key(), "from-file-key");
  ::setenv("SERPER_API_KEY", " from-env ", 1);
  EXPECT_EQ(jan_search::get_serper_key(), " from-env ");
  // A store still writes the file, but lookups keep answering the environment's key.
  ASSERT_TRUE(jan_search::set_serper_key("second"));
  EXPECT_EQ(jan_search::get_serper_key(), " from-env ");
  EXPECT_NE(read_file(config_file()).find("\"second\""), std::string::npos);
  ::setenv("SERPER_API_KEY", "\xC3\x28", 1);  // not UTF-8: ignored
  // With the variable ignored, the file answers again, which also shows that the store made under
  // the environment key took effect.
  EXPECT_EQ(jan_search::get_serper_key(), "second");
  ::unsetenv("SERPER_API_KEY");
}

TEST(SerperKey, PermissionsAreOwnerOnlyAfterEveryStore) {
  ASSERT_TRUE(jan_search::set_serper_key("one"));
  EXPECT_EQ(mode_of(config_file()), 0600);
  ::chmod(config_file().c_str(), 0666);
  // The file was just opened up to 0666, so this store must set the mode again and not carry over
  // the old one.
  ASSERT_TRUE(jan_search::set_serper_key("two"));
  EXPECT_EQ(mode_of(config_file()), 0600);
  // Nothing but the file itself is left behind in the folder.
  std::vector<fs::path> entries(fs::directory_iterator(config_file().parent_path()), {});
  // Any helper file used while storing must be gone by now.
  EXPECT_EQ(entries.size(), 1u);
}

TEST(SerperKey, OwnerOnlyUnderAnyUmask) {
  // A umask that takes the owner's write bit would otherwise leave the file 0400.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}, mode_t{0}}) {
    // The umask belongs to the process, so it is restored before the assertions can leave the
    // loop. The pass with 022 comes first, which means the folder already exists when 0277 is
    // tried.
    mode_t old = ::umask(mask);
    auto stored = jan_search::set_serper_key("key");
    ::umask(old);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(mode_of(config_file()), 0600) << std::oct << mask;
  }
}

TEST(SerperKey, DataFolderThatCannotBeMadeGivesTheOsTextAlone) {
  // A plain file takes the folder's name, so creating the folder must fail.
  write_file(fs::path(std::getenv("HOME")) / ".scrivlo-desktop", "a file, not a folder");
  auto r = jan_search::set_serper_key("k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  // This failure carries the system's text without the "config" wording that a failed write of the
  // file itself gets in the next test.
  EXPECT_EQ(r.error().find("config"), std::string::npos) << r.error();
}

TEST(SerperKey, WriteFailureIsReported) {
  // The folder is not empty, so it can neither be written as a file nor be replaced by renaming
  // one over it.
  fs::create_directories(config_file() / "inside");  // the file's place is taken by a folder
  auto r = jan_search::set_serper_key("k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Không thể lưu config: ")) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(config_file() / "inside"));
}

TEST(SerperKey, OverlappingStoresNeverLeaveAPartialFile) {
  write_file(config_file(), R"({"custom_models_dir": "/keep/me"})");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = read_file(config_file());
      // With exceptions turned off, broken text gives a discarded value. An exception leaving this
      // thread would end the program.
      auto v = platform::SortedJson::parse(text, nullptr, false);
      // The order matters: value() throws on anything but an object, so the two earlier checks
      // must come first. A lost member counts as bad too, since stores have to keep what they did
      // not set.
      if (v.is_discarded() || !v.is_object() || v.value("custom_models_dir", "") != "/keep/me") ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < 50; ++i)
        (void)jan_search::set_serper_key("key-" + std::to_string(w) + "-" + std::to_string(i));
    });
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so the reader watches during all 200 stores.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Which writer comes last is not fixed; only the common start of the keys can be checked.
  EXPECT_TRUE(jan_search::get_serper_key().starts_with("key-"));
}

TEST(SerperKey, OnlyASuccessfulStoreLogsItsLine) {
  testing_support::LogCapture log;
  ASSERT_TRUE(jan_search::set_serper_key("secret-key-123"));
  (void)jan_search::get_serper_key_status();
  fs::remove_all(config_file().parent_path());
  write_file(config_file().parent_path(), "a file, not a folder");
  EXPECT_FALSE(jan_search::set_serper_key("another-key"));
  // Two stores and one status query have run by now, and only the first store may have logged. Its
  // text does not contain the key.
  const auto recs = log.lines();

  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0],
            (testing_support::LogCapture::Line{platform::log::Level::Info, "quorbin_ai_lib::jan_search",
                                               "✅ Serper API key saved to config"}));
}

TEST(KeyStatusCommand, ReportsMaskedKeyInDeclaredOrder) {
  struct Case {
    std::string key;
    std::string reply;
  };
  // The masking changes between 8 and 9 bytes. Eight bytes give only "****"; "9bytes-ok" gives its
  // first four and last four bytes, "9byt" and "s-ok", around three dots.
  const Case cases[] = {
      {"", R"({"has_key":false,"masked":""})"},
      {"8bytes!!", R"({"has_key":true,"masked":"****"})"},
      {"9bytes-ok", R"({"has_key":true,"masked":"9byt...s-ok"})"},
  };
  for (const auto& c : cases) {
    auto set = call("jan_set_serper_key", {{"key", c.key}});
    auto stored = quorbin_lib::cmd_jan_set_serper_key(set);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->is_null());
    auto get = call("jan_get_serper_key_status", platform::Value::object());
    auto status = quorbin_lib::cmd_jan_get_serper_key_status(get);
    ASSERT_TRUE(status);
    // Comparing the text, not the parsed value, also fixes has_key ahead of masked.
    EXPECT_EQ(platform::to_json_text(*status), c.reply) << c.key;
  }
}

TEST(KeyStatusCommand, EnvironmentKeyWinsOverStoredEmptyKey) {
  ASSERT_TRUE(jan_search::set_serper_key(""));
  ::setenv("SERPER_API_KEY", "env-key-123", 1);
  auto get = call("jan_get_serper_key_status", platform::Value::object());
  // The stored empty key alone would report has_key false. "env-key-123" is masked to "env-" and
  // "-123".
  EXPECT_EQ(platform::to_json_text(*quorbin_lib::cmd_jan_get_serper_key_status(get)),
            R"({"has_key":true,"masked":"env-...-123"})");
  ::unsetenv("SERPER_API_KEY");
}

TEST(SetKeyCommand, KeyArgumentMustBeAString) {
  const platform::Value payloads[] = {platform::Value::object(), {{"key", 5}}, {{"key", nullptr}}};
  for (const auto& p : payloads) {
    auto inv = call("jan_set_serper_key", p);
    auto r = quorbin_lib::cmd_jan_set_serper_key(inv);
    ASSERT_FALSE(r) << p.dump();
    EXPECT_NE(r.error().find("key"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("jan_set_serper_key"), std::string::npos) << r.error();
  }
  // A refused call must not create the file, not even with an empty key.
  EXPECT_FALSE(fs::exists(config_file()));
}

}  // namespace
