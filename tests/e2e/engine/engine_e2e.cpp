// The model server end to end: the page in the real window finds the Jan installation
// (the fake llama-server in the sandbox HOME), loads a model, reads the status, unloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "e2e/harness/harness.hpp"
#include "platform/json.hpp"
#include "support/support.hpp"

namespace {

using e2e::Host;
using e2e::PageServer;
using e2e::Step;
namespace fs = std::filesystem;
namespace ts = testing_support;

// The expected paths below are built from the same HOME that the host inherits.
fs::path home() { return fs::path(std::getenv("HOME")); }

// A step that failed or was not logged comes back as a string, which the type assertions then
// print.
platform::Value ok_value(const std::optional<std::string>& result) {
  if (!result || result->rfind("ok ", 0) != 0) return "not ok: " + result.value_or("<none>");
  return platform::Value::parse(result->substr(3));
}

using testing_support::processes_with;

// The status is asked before the load, while the model is loaded and after the unload, so the
// steps must keep this order. The last step sends a request without a model path once the server
// is down.
TEST(EngineE2E, LoadStatusUnloadThroughThePage) {
  const fs::path exe = home() / ".jan/engines/llama.cpp/linux-avx2-x64/llama-server";
  fs::create_directories(exe.parent_path());
  fs::create_symlink(ts::binary_dir() / "tests/fakes/llama-server", exe);
  const std::string model = (ts::sandbox() / "models/e2e-model.gguf").string();
  const fs::path args_file = ts::sandbox() / "server-args.json";
  const fs::path control = ts::sandbox() / "fake-control.json";
  // The fake is told to record its arguments and to become ready after 1500 ms, so the load has to
  // wait through a start that is not instant.
  ts::write_file(control,
                 platform::Value({{"args_file", args_file.string()}, {"ready_after_ms", 1500}}).dump());
  // The stub succeeds but prints nothing, which is why the hardware step must report an empty
  // `gpus` list and a CPU backend.
  ts::add_stub("nvidia-smi", "#!/bin/sh\nexit 0\n");

  PageServer front;
  front.page(
      "/", e2e::steps_page({
               Step::call("status0", "jan_get_status"),
               Step::call("paths", "jan_find_paths"),
               Step::call("hardware", "jan_detect_hardware"),
               Step::call("load", "jan_load_model", "{request: {model_path: " + e2e::js_quote(model) + "}}"),
               Step::call("status1", "jan_get_status"),
               Step::call("unload", "jan_unload_model"),
               Step::call("status2", "jan_get_status"),
               Step::call("bad", "jan_load_model", "{request: {ctx_size: 1}}"),
           }));
  auto host = Host::start({.frontend_url = front.url("/"),
                           .env = {{"FAKE_LLAMA_CONTROL", control.string()}, {"PATH", std::getenv("PATH")}}});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done", std::chrono::seconds(90))) << host->stderr_text();
  host->screenshot("engine");

  EXPECT_EQ(host->result("status0"), R"(ok {"loaded":false,"model_id":null,"port":null})");

  auto paths = ok_value(host->result("paths"));
  // `models_dir` is null because the test makes no models directory under `.jan`; the model path
  // it loads lies elsewhere in the sandbox.
  EXPECT_EQ(paths.dump(), platform::Value({{"jan_data_dir", (home() / ".jan").string()},
                                           {"engines_dir", (home() / ".jan/engines/llama.cpp").string()},
                                           {"models_dir", nullptr},
                                           {"llama_server_bin", exe.string()}})
                              .dump());

  auto hw = ok_value(host->result("hardware"));
  ASSERT_TRUE(hw.is_object()) << hw.dump();
  EXPECT_EQ(hw["os"], "linux");
  EXPECT_EQ(hw["gpus"].dump(), "[]");
  EXPECT_EQ(hw["best_backend"], "llama-server-avx2");
  EXPECT_EQ(hw["backend_label"], "CPU (AVX2)");

  auto port = ok_value(host->result("load"));
  // The load replies with the port. A failed load would be a string here, so this check must come
  // before `get<int>()`.
  ASSERT_TRUE(port.is_number_unsigned()) << port.dump();
  auto args = platform::Value::parse(ts::read_file(args_file));
  ASSERT_TRUE(args.is_array());
  // The positions are fixed: index 2 is the flag, index 3 the model path and index 5 the port,
  // which must equal the one the page received.
  EXPECT_EQ(args[2], "--model");
  EXPECT_EQ(args[3], model);
  EXPECT_EQ(args[5], std::to_string(port.get<int>()));

  EXPECT_EQ(host->result("status1"),
            "ok " + platform::Value({{"loaded", true}, {"model_id", model}, {"port", port}}).dump());
  EXPECT_EQ(host->result("unload"), "ok null");
  EXPECT_EQ(host->result("status2"), R"(ok {"loaded":false,"model_id":null,"port":null})");
  // The model path is on the server's command line, so it serves as the mark by which a leftover
  // process would be found.
  EXPECT_EQ(processes_with(model), 0);
  EXPECT_EQ(host->result("bad"),
            "err invalid args `request` for command `jan_load_model`: missing field `model_path`");

  const auto log = host->log_text();
  EXPECT_NE(log.find("Jan paths: data=Some("), std::string::npos);
  EXPECT_NE(log.find("✅ llama-server ready on port " + std::to_string(port.get<int>())), std::string::npos);
  // `codesign` is a macOS tool, so on Linux the attempt fails; the load succeeded all the same, so
  // the failure must only be logged.
  EXPECT_NE(log.find("codesign failed: "), std::string::npos);
  EXPECT_NE(log.find("llama-server stopped"), std::string::npos);
}

}  // namespace
