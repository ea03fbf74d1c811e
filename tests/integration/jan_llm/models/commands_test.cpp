// The four page commands as the dispatcher runs them: argument decoding and reply shapes.
#include <gtest/gtest.h>

#include <memory>

#include "fakes/model_host/model_host.hpp"
#include "fixture.hpp"
#include "lib/cmd_jan_llm_models.hpp"

namespace {

using namespace models_test;

// Runs the jan_* page commands on hand-built invocations and checks how arguments are decoded and
// what JSON comes back. A test gives call() a command name and argument text, passes the resulting
// Invocation to the command function, and compares the reply as dumped text or as a value. Each
// Invocation shares the fixture's recording handle, so events emitted by a download can be read
// back from app afterwards.
class Commands : public ModelFilesTest {
 protected:
  std::shared_ptr<testing_support::RecordingAppHandle> app =
      std::make_shared<testing_support::RecordingAppHandle>();

  shell::Invocation call(std::string command, std::string_view args_json) {
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.payload.json = platform::Value::parse(args_json);
    inv.app = app;
    return inv;
  }
};

// Looks for three fragments instead of the full text, so the wording around them may change. A
// failed ASSERT leaves this helper, not the calling test.
void expect_arg_error(const shell::CommandResult& r, std::string_view command, std::string_view key,
                      std::string_view cause) {
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(command), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(key), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(cause), std::string::npos) << r.error();
}

TEST_F(Commands, ListModelsRepliesWithRecordsInDeclaredKeyOrder) {
  testing_support::write_file(jan_models() / "gemma-2b.gguf", "x");
  auto inv = call("jan_list_models", "{}");
  auto r = quorbin_lib::cmd_jan_list_models(inv);
  ASSERT_TRUE(r);
  const std::string p = (jan_models() / "gemma-2b.gguf").string();
  // The one-byte file counts as 0 whole MiB. Comparing dumped text pins the key order, which is
  // not alphabetical: family comes last.
  EXPECT_EQ(r->dump(), R"([{"id":")" + p + R"(","name":"gemma-2b.gguf","path":")" + p +
                           R"(","size_mb":0,"family":"Gemma"}])");
  fs::remove_all(home() / "jan");
  EXPECT_EQ(quorbin_lib::cmd_jan_list_models(inv)->dump(), "[]");
}

TEST_F(Commands, ListModelsTakesAConfigurationFileItCannotReadAsAbsent) {
  testing_support::write_file(jan_models() / "gemma-2b.gguf", "x");
  auto inv = call("jan_list_models", "{}");
  const std::string want = quorbin_lib::cmd_jan_list_models(inv)->dump();
  // A folder at the configuration file's path exists but cannot be read as a file, so the reply
  // must equal the one taken before it was there.
  fs::create_directories(home() / ".scrivlo-desktop" / "jan-config.json");
  auto r = quorbin_lib::cmd_jan_list_models(inv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), want);
}

TEST_F(Commands, NanoQuantsRepliesWithElevenSortedEntries) {
  auto inv = call("jan_list_nano_quants", "{}");
  auto r = quorbin_lib::cmd_jan_list_nano_quants(inv);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 11u);
  EXPECT_EQ(r->front().begin().key(), "dest_dir_name");
  EXPECT_EQ((*r)[1]["is_default"], true);
}

TEST_F(Commands, CheckDefaultModelArgument) {
  // One byte over the 100,000,000 up to which the download tests see a file replaced. With Q8_0 as
  // the sole model on disk, a null reply for an absent or null quant shows that the default does
  // not fall back to another quant.
  const fs::path q8 = sparse(jan_models() / "jan-v3-4b" / "Jan-v3-4b-base-instruct-Q8_0.gguf", 100'000'001);
  struct Case {
    const char* args;
    platform::Value want;
  };
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"quant": null})", nullptr},
      {R"({"quant": "Q8_0"})", q8.string()},
      {R"({"quant": "Q4_K_M"})", nullptr},
  };
  for (const auto& c : cases) {
    auto inv = call("jan_check_default_model", c.args);
    auto r = quorbin_lib::cmd_jan_check_default_model(inv);
    // Not finding the model is a successful reply holding null, not an error.
    ASSERT_TRUE(r) << c.args;
    EXPECT_EQ(*r, c.want) << c.args;
  }
  auto inv = call("jan_check_default_model", R"({"quant": 5})");
  expect_arg_error(quorbin_lib::cmd_jan_check_default_model(inv), "jan_check_default_model", "quant",
                   "invalid type: integer `5`, expected a string");
}

TEST_F(Commands, DownloadDecodesItsFourArgumentsAndEmitsThroughTheHandle) {
  fake_model_host::Server host([](const fake_model_host::Request&) {
    fake_model_host::Reply r;
    r.body_size = 100;
    return r;
  });
  const fs::path dir = testing_support::make_dir("cmd-download");
  platform::Value args = {{"url", host.url("/m.gguf")},
                          {"destDir", dir.string()},
                          {"destDirName", nullptr},
                          {"destFilename", "c.gguf"}};
  auto inv = call("jan_download_model", args.dump());
  auto r = quorbin_lib::cmd_jan_download_model(inv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (dir / "c.gguf").string());
  auto events = app->events();
  ASSERT_GE(events.size(), 3u);
  for (const auto& [name, _] : events) EXPECT_EQ(name, "jan-download-progress");

  // Sends one wrongly typed key and leaves the other three out. The error must name that key, so a
  // missing one may not be reported ahead of it.
  for (const char* key : {"url", "destDir", "destDirName", "destFilename"}) {
    platform::Value bad = platform::Value::object();
    bad[key] = true;
    auto b = call("jan_download_model", bad.dump());
    expect_arg_error(quorbin_lib::cmd_jan_download_model(b), "jan_download_model", key,
                     "invalid type: boolean `true`, expected a string");
  }
  // These two are the HEAD and the GET of the successful download above.
  EXPECT_EQ(host.requests().size(), 2u);  // the refused calls sent nothing
}

}  // namespace
