// The five page commands as the dispatcher runs them: arguments from the page's JSON,
// the engine state from the shared-state registry, replies as JSON.
#include "engine_fixture.hpp"
#include "jan_llm/state.hpp"
#include "lib/cmd_jan_llm_server.hpp"

namespace quorbin_lib {
namespace {

using namespace engine_test;
using platform::Value;

// Runs each page command through a hand-built invocation, checking the JSON that comes back and
// what happens to real processes. The constructor puts one engine state into a registry, and every
// invocation made by the helper shares that registry, so a load in one call is visible to the
// status or unload in the next. Tests that start a server first install the fake one and its GPU
// stub, then use the model path to find the process. The last test swaps in an empty registry to
// reach the refusal.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    // The member points to a const registry, so the state has to be added through this non-const
    // pointer before it is handed over.
    auto reg = std::make_shared<shell::StateRegistry>();
    EXPECT_TRUE(reg->manage(state));
    registry = reg;
  }
  shell::Invocation call(const std::string& command, Value payload = Value::object()) {
    shell::Invocation inv;
    inv.command = command;
    inv.payload.json = std::move(payload);
    inv.state = registry;
    return inv;
  }
  std::shared_ptr<jan_llm::JanLLMState> state = jan_llm::JanLLMState::create();
  std::shared_ptr<const shell::StateRegistry> registry;
};

TEST_F(Commands, StatusOfAFreshProcess) {
  auto inv = call("jan_get_status");
  auto r = cmd_jan_get_status(inv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"loaded":false,"model_id":null,"port":null})");
}

TEST_F(Commands, LoadStatusUnload) {
  install_old_layout();
  stub_nvidia("");
  const auto m = (ts::sandbox() / "m.gguf").string();
  auto load =
      call("jan_load_model", {{"request", {{"model_path", m}, {"n_gpu_layers", -1}, {"unknown", 1}}}});
  auto port = cmd_jan_load_model(load);
  ASSERT_TRUE(port) << port.error();
  ASSERT_TRUE(port->is_number_unsigned());

  auto st = call("jan_get_status");
  // The expected port is the one the load returned, so the reply and the stored state cannot drift
  // apart.
  EXPECT_EQ(cmd_jan_get_status(st)->dump(),
            Value({{"loaded", true}, {"model_id", m}, {"port", *port}}).dump());

  auto unload = call("jan_unload_model", {{"ignored", true}});
  auto u = cmd_jan_unload_model(unload);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_null());
  // The earlier status invocation can be reused because it holds the shared registry and not a
  // snapshot of the state.
  EXPECT_EQ(cmd_jan_get_status(st)->dump(), R"({"loaded":false,"model_id":null,"port":null})");
  EXPECT_EQ(processes_with(m), 0);
}

TEST_F(Commands, ArrayFormOfTheRequest) {
  install_old_layout();
  stub_nvidia("");
  control({{"args_file", (ts::sandbox() / "args.json").string()}});
  const auto m = (ts::sandbox() / "m.gguf").string();
  // An array fills the request fields by position. The last two values, true and q4_0, must
  // surface as --flash-attn and --cache-type-v, which a CPU machine does not get by default.
  auto load = call("jan_load_model", {{"request", Value::array({m, 7, 1024, 3, true, "q4_0"})}});
  ASSERT_TRUE(cmd_jan_load_model(load));
  auto args = read_json(ts::sandbox() / "args.json").get<std::vector<std::string>>();
  const std::vector<std::string> tail = {"--cache-type-v", "q4_0", "--mlock", "--flash-attn"};
  // Stepping back four from the end is only valid when there are at least four arguments, so this
  // must stop the test first.
  ASSERT_GE(args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()), tail);
}

TEST_F(Commands, InvalidRequestLeavesTheRunningServerAlone) {
  install_old_layout();
  stub_nvidia("");
  const auto m = (ts::sandbox() / "m.gguf").string();
  auto good = call("jan_load_model", {{"request", {{"model_path", m}}}});
  ASSERT_TRUE(cmd_jan_load_model(good));

  // In turn: no request at all, a request without its required path, a negative context size, and
  // a string where an object or array belongs.
  const Value bad[] = {
      Value::object(),
      {{"request", {{"ctx_size", 4}}}},
      {{"request", {{"model_path", m}, {"ctx_size", -4}}}},
      {{"request", "x"}},
  };
  for (const auto& payload : bad) {
    auto inv = call("jan_load_model", payload);
    auto r = cmd_jan_load_model(inv);
    ASSERT_FALSE(r) << payload.dump();
    EXPECT_NE(r.error().find("jan_load_model"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("request"), std::string::npos) << r.error();
  }
  auto inv = call("jan_load_model", {{"request", {{"ctx_size", 4}}}});
  EXPECT_NE(cmd_jan_load_model(inv).error().find("missing field `model_path`"), std::string::npos);

  // A request has to be parsed before the old server is stopped. If the order were reversed, a
  // malformed request would end a working server and this count would be 0.
  EXPECT_EQ(processes_with(m), 1);
  EXPECT_TRUE(state->server_port.get().has_value());
}

TEST_F(Commands, FindPathsReplyKeysAndNulls) {
  fs::create_directories(home() / ".jan" / "engines" / "llama.cpp");
  auto inv = call("jan_find_paths");
  auto r = cmd_jan_find_paths(inv);
  ASSERT_TRUE(r) << r.error();
  // Only the engines folder was created, so the models folder and the binary are not found. Their
  // keys must stay in the reply as null instead of being left out.
  EXPECT_EQ(r->dump(), Value({{"jan_data_dir", (home() / ".jan").string()},
                              {"engines_dir", (home() / ".jan" / "engines" / "llama.cpp").string()},
                              {"models_dir", nullptr},
                              {"llama_server_bin", nullptr}})
                           .dump());
}

TEST_F(Commands, DetectHardwareReply) {
  stub_nvidia("NVIDIA RTX A2000, 6144\n");
  auto inv = call("jan_detect_hardware");
  auto r = cmd_jan_detect_hardware(inv);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  // Comparing the keys as a list checks their order as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "total_ram_mb", "cpu_cores", "gpus", "best_backend",
                                            "backend_label"}));
  EXPECT_EQ((*r)["os"], "linux");
  EXPECT_EQ((*r)["gpus"].dump(), R"([{"name":"NVIDIA RTX A2000","vram_mb":6144,"vendor":"nvidia"}])");
  EXPECT_EQ((*r)["best_backend"], "llama-server-cuda12");
  // The figure in the label comes from the stubbed tool: 6144 in its output gives 6144 in both
  // vram_mb and the label.
  EXPECT_EQ((*r)["backend_label"], "NVIDIA CUDA (6144 MB VRAM)");
}

TEST_F(Commands, WithoutStateTheCallIsRefused) {
  auto inv = call("jan_get_status");
  // An empty registry replaces the one from the fixture, so the lookup fails and must come back as
  // an error value.
  inv.state = std::make_shared<shell::StateRegistry>();
  auto r = cmd_jan_get_status(inv);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("state not managed"), std::string::npos);
}

}  // namespace
}  // namespace quorbin_lib
