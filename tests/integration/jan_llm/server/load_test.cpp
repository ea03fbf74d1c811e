// jan_load_model, jan_unload_model and jan_get_status against the fake llama-server.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "engine_fixture.hpp"
#include "jan_llm/hardware.hpp"
#include "jan_llm/server.hpp"
#include "jan_llm/state.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"

namespace jan_llm {
namespace {

using namespace engine_test;
using platform::Value;
using std::chrono::seconds;

// Each test gets its own state and log capture. The fake server reads its behaviour from a control
// file when it starts, so a test calls control() before the load that it should affect.
class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    // create_symlink throws when the name exists, so the sandbox home must not yet hold this
    // server when a test begins.
    install_old_layout();
    stub_nvidia("");  // no GPU unless a test says otherwise
    // Makes the fake server record its arguments. control() overwrites the whole file, so a test
    // that calls it again without args_file gets no recording and cannot use recorded_args().
    control({{"args_file", (ts::sandbox() / "args.json").string()}});
  }
  // Returns a path without creating the file. The path appears on the server's command line, so
  // tests also use it to find and count that server's processes.
  std::string model(const std::string& name = "model.gguf") {
    return (ts::sandbox() / "models" / name).string();
  }
  // Only the path is set; the five empty fields let the load choose its defaults.
  LoadModelRequest request(const std::string& path) { return LoadModelRequest{path, {}, {}, {}, {}, {}}; }
  std::vector<std::string> recorded_args() {
    return read_json(ts::sandbox() / "args.json").get<std::vector<std::string>>();
  }
  static std::string arg_after(const std::vector<std::string>& a, const std::string& flag) {
    auto it = std::find(a.begin(), a.end(), flag);
    return it == a.end() || it + 1 == a.end() ? "<none>" : *(it + 1);
  }
  // Idle means that every field is back at its initial value, not just that the status says so. A
  // failed load, an unload and a time-out must all end here, or the next status or load would work
  // with remains of the old server.
  void expect_idle() {
    EXPECT_FALSE(state->server_process.with([](auto& c) { return c.has_value(); }));
    EXPECT_EQ(state->server_port.get(), std::nullopt);
    EXPECT_EQ(state->model_id.get(), std::nullopt);
    EXPECT_EQ(state->stderr_log_path.get(), std::nullopt);
    EXPECT_FALSE(state->cpu_only.get());
    EXPECT_EQ(state->ctx_size.get(), 0u);
    EXPECT_EQ(platform::decode::encode(jan_get_status(*state)).dump(),
              R"({"loaded":false,"model_id":null,"port":null})");
  }

  // Dropping the last owner stops a running server, so tests that end with a loaded model need no
  // unload of their own.
  std::shared_ptr<JanLLMState> state = JanLLMState::create();
  LogCapture logs;
};

TEST_F(Load, ModelPathAloneStartsTheServerOnCudaDefaults) {
  // One line in the form name, memory, which is enough to be treated as an NVIDIA machine.
  stub_nvidia("NVIDIA GeForce RTX 4070, 12288\n");
  const auto m = model();
  auto port = jan_load_model(*state, request(m));
  ASSERT_TRUE(port) << port.error();
  EXPECT_GE(*port, 1);

  // The expected values are taken from the same functions that the load uses, so the test passes
  // on machines of any size.
  const auto cores = static_cast<int>(usable_cpu_count());
  // From 32768 MB of RAM the context is 32768, below that 16384.
  const auto ctx = get_total_ram_mb() >= 32768 ? "32768" : "16384";
  // The complete list in order, so an added, dropped or moved flag fails. The batch threads are
  // twice the cores but at most 16: 6 cores give 12, and 12 cores give 16 rather than 24.
  const std::vector<std::string> expected = {"--no-webui",
                                             "--jinja",
                                             "--model",
                                             m,
                                             "--port",
                                             std::to_string(*port),
                                             "--host",
                                             "127.0.0.1",
                                             "--ctx-size",
                                             ctx,
                                             "--n-gpu-layers",
                                             "100",
                                             "--threads",
                                             std::to_string(cores),
                                             "--threads-batch",
                                             std::to_string(std::min(2 * cores, 16)),
                                             "--batch-size",
                                             "2048",
                                             "--ubatch-size",
                                             "1024",
                                             "--cont-batching",
                                             "--defrag-thold",
                                             "0.1",
                                             "--cache-type-k",
                                             "f16",
                                             "--api-key",
                                             state->api_key,
                                             "--log-disable",
                                             "--cache-type-v",
                                             "f16",
                                             "--mlock",
                                             "--flash-attn"};
  EXPECT_EQ(recorded_args(), expected);

  EXPECT_EQ(platform::decode::encode(jan_get_status(*state)).dump(),
            Value({{"loaded", true}, {"model_id", m}, {"port", *port}}).dump());
  EXPECT_FALSE(state->cpu_only.get());
  EXPECT_EQ(std::to_string(state->ctx_size.get()), ctx);
  // The state keeps the log path after a successful start too, not just for error messages.
  EXPECT_EQ(state->stderr_log_path.get(), platform::paths::to_text(tmp() / "llama-server-stderr.log"));
  EXPECT_TRUE(fs::exists(tmp() / "llama-server-stderr.log"));
  EXPECT_TRUE(fs::exists(tmp() / "scrivlo-llama-ents.plist"));

  EXPECT_EQ(
      logs.find("Starting llama-server: "),
      fmt::format("Starting llama-server: {} → port {} | gpu_layers=100 ctx={} threads={} threads_batch={} "
                  "flash=true cache_k/v=f16",
                  m, *port, ctx, cores, std::min(2 * cores, 16)));
  // The sandbox has no codesign, so signing fails with "No such file". That must stay a warning,
  // because the server starts without it.
  auto warn = logs.find_line("prepare_llama_server: ");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, platform::log::Level::Warn);
  EXPECT_EQ(
      warn->message,
      "prepare_llama_server: codesign failed: No such file or directory (os error 2) (continuing anyway)");
  EXPECT_EQ(logs.find("✅ llama-server ready"), fmt::format("✅ llama-server ready on port {}", *port));
  EXPECT_TRUE(logs.find("[Jan] ⚠️  CPU-only").empty());
  // The key has to be passed on the command line, but must not turn up in any log line. The loop
  // covers all captured lines, including the one that describes the start.
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.target, "quorbin_ai_lib::jan_llm") << l.message;
    EXPECT_EQ(l.message.find(state->api_key), std::string::npos) << "key leaked into: " << l.message;
  }
}

TEST_F(Load, KeyIsFixedForTheProcessAndAlphanumeric) {
  ASSERT_EQ(state->api_key.size(), 32u);
  // The cast matters: std::isalnum is undefined for negative values, which a plain char may hold.
  EXPECT_TRUE(std::all_of(state->api_key.begin(), state->api_key.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  ASSERT_TRUE(jan_load_model(*state, request(model("a.gguf"))));
  auto first = arg_after(recorded_args(), "--api-key");
  // A second load on the same state starts a new server, which must be given the same key. A newly
  // created state gets a different one.
  ASSERT_TRUE(jan_load_model(*state, request(model("b.gguf"))));
  EXPECT_EQ(arg_after(recorded_args(), "--api-key"), first);
  EXPECT_EQ(first, state->api_key);
  EXPECT_NE(JanLLMState::create()->api_key, state->api_key);
}

TEST_F(Load, ZeroGpuLayersRunsCpuOnly) {
  stub_nvidia("NVIDIA GeForce RTX 4070, 12288\n");
  auto r = request(model());
  r.n_gpu_layers = 0;
  // An explicit 0 is passed on as given and not taken for "not set"; the flag below shows "0"
  // instead of the default.
  r.ctx_size = 0;
  auto port = jan_load_model(*state, r);
  ASSERT_TRUE(port) << port.error();
  auto a = recorded_args();
  // Zero layers also lower the batch sizes, to 512 and 256 from the 2048 and 1024 that the same
  // GPU gets by default.
  EXPECT_EQ(arg_after(a, "--n-gpu-layers"), "0");
  EXPECT_EQ(arg_after(a, "--batch-size"), "512");
  EXPECT_EQ(arg_after(a, "--ubatch-size"), "256");
  EXPECT_EQ(arg_after(a, "--ctx-size"), "0");
  EXPECT_EQ(arg_after(a, "--cache-type-k"), "f16");  // still the CUDA class
  EXPECT_TRUE(state->cpu_only.get());
  EXPECT_EQ(state->ctx_size.get(), 0u);
  auto warn = logs.find_line("[Jan] ⚠️  CPU-only mode");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, platform::log::Level::Warn);
  EXPECT_EQ(warn->message,
            "[Jan] ⚠️  CPU-only mode (gpu_layers=0). Inference will be slow (~1-2 tok/s). ctx=0 reduces "
            "prefill time.");
}

TEST_F(Load, CpuMachineWithoutNvidiaSmi) {
  // With the stub folder as the whole PATH and the stub removed, the tool cannot be started at
  // all. This differs from the fixture's default, where it runs and prints nothing.
  ts::set_path(ts::stub_bin().string());  // no nvidia-smi, no codesign
  fs::remove(ts::stub_bin() / "nvidia-smi");
  auto port = jan_load_model(*state, request(model()));
  ASSERT_TRUE(port) << port.error();
  auto a = recorded_args();
  EXPECT_EQ(arg_after(a, "--n-gpu-layers"), "0");
  // The CPU defaults are smaller: 4096 from 16384 MB of RAM, otherwise 2048.
  EXPECT_EQ(arg_after(a, "--ctx-size"), get_total_ram_mb() >= 16384 ? "4096" : "2048");
  EXPECT_EQ(arg_after(a, "--cache-type-k"), "q8_0");
  // On the GPU list --cache-type-v stands between --log-disable and --mlock, and --flash-attn
  // comes last. Finding these two as the final pair shows that both flags are left out here.
  EXPECT_EQ(a.back(), "--mlock");
  EXPECT_EQ(a[a.size() - 2], "--log-disable");
  EXPECT_TRUE(state->cpu_only.get());
}

TEST_F(Load, WaitsForHealthAndPublishesOnlyAfterIt) {
  // The server answers 503 until the ready file exists and writes each answer to the health file,
  // so the test decides when the load may finish and can see how many checks were made.
  const auto ready = ts::sandbox() / "ready", health = ts::sandbox() / "health.log";
  control({{"ready_file", ready.string()}, {"health_file", health.string()}});
  std::expected<std::uint16_t, std::string> port;
  std::thread load([&] { port = jan_load_model(*state, request(model())); });
  // After each refused health check the state is still idle.
  for (const char* refused : {"503\n", "503\n503\n", "503\n503\n503\n"}) {
    // The prefixes grow by one refusal per round, so each round waits for one more failed check
    // before it looks at the status.
    if (!ts::wait_until([&] { return ts::read_file(health).starts_with(refused); }, seconds(60))) {
      // Not an ASSERT: returning here would destroy a thread that was not joined, which ends the
      // whole process. Leaving the loop still lets the ready file be written and the thread be
      // joined.
      ADD_FAILURE() << "health checks: " << ts::read_file(health);
      break;
    }
    EXPECT_FALSE(jan_get_status(*state).loaded) << "the state was published before the server was healthy";
  }
  ts::write_file(ready, "");
  load.join();
  // `port` is written by the loading thread, so it may be read after the join and not before.
  ASSERT_TRUE(port) << port.error();
  // The last check before success was a refusal and the next one was accepted, so the load did not
  // give up or go on early.
  EXPECT_TRUE(ts::read_file(health).ends_with("503\n200\n"));
  EXPECT_TRUE(jan_get_status(*state).loaded);
}

TEST_F(Load, EarlyExitCarriesTheLastErrorLines) {
  control({{"exit_after_ms", 0},
           {"exit_code", 1},
           {"stderr_lines", {"error: invalid magic", "failed to load model"}}});
  auto r = jan_load_model(*state, request(model()));
  ASSERT_FALSE(r);
  // The lines of the error output are joined with " | " into one message, after the exit code.
  EXPECT_EQ(r.error(), "llama-server thoát sớm (exit 1). error: invalid magic | failed to load model");
  EXPECT_EQ(ts::read_file(tmp() / "llama-server-stderr.log"), "error: invalid magic\nfailed to load model\n");
  expect_idle();
}

TEST_F(Load, EarlyExitWithoutOutputGivesTheHint) {
  // Never healthy: the exit is seen however late the first health check comes.
  control({{"exit_after_ms", 300}, {"exit_code", 3}, {"never_ready", true}});
  auto r = jan_load_model(*state, request(model()));
  ASSERT_FALSE(r);
  // With no error output to quote, the message carries a hint about the model file instead.
  EXPECT_EQ(r.error(), "llama-server thoát sớm (exit 3). Kiểm tra model file có đúng không.");
  expect_idle();
}

TEST_F(Load, PlantedLinkAtTheLogPathIsNotFollowed) {
  auto victim = ts::sandbox() / "victim.txt";
  ts::write_file(victim, "precious\n");
  // The link is there before the load, at the name where the server's error output would go.
  fs::create_symlink(victim, tmp() / "llama-server-stderr.log");
  control({{"exit_after_ms", 0}, {"exit_code", 1}, {"stderr_lines", {"secret detail"}}});
  auto r = jan_load_model(*state, request(model()));
  ASSERT_FALSE(r);
  // The server did write a line, but the load has no log of its own to read it from, so the hint
  // appears and the victim's content is not quoted either.
  EXPECT_EQ(r.error(), "llama-server thoát sớm (exit 1). Kiểm tra model file có đúng không.");
  EXPECT_EQ(ts::read_file(victim), "precious\n");
}

// The log is checked, then the server starts; a link put at the name in between (here
// while the CPU-only warning is logged) must not receive the server's error output.
TEST_F(Load, LinkSwappedInAfterTheLogCheckIsNotWritten) {
  const auto log = tmp() / "llama-server-stderr.log";
  auto victim = ts::sandbox() / "victim.txt";
  ts::write_file(victim, "precious\n");
  // Sinks run while the message is being logged, so this code acts at a fixed point inside the
  // load, after the check of the log and before the server starts. No timing is involved.
  int sink = platform::log::add_sink([&](const platform::log::Record& r) {
    if (r.message.find("CPU-only mode") == std::string_view::npos) return;
    fs::remove(log);
    fs::create_symlink(victim, log);
  });
  control({{"exit_after_ms", 0}, {"exit_code", 1}, {"stderr_lines", {"server detail"}}});
  LoadModelRequest req = request(model());
  // Zero layers make certain that the CPU-only warning is logged, which is the signal for the
  // swap.
  req.n_gpu_layers = 0;
  auto r = jan_load_model(*state, req);
  // Removed before the checks, since the sink refers to local variables and must not outlive them
  // if an ASSERT returns.
  platform::log::remove_sink(sink);
  ASSERT_FALSE(r);
  // Without this the test would also pass if the warning never came and no link was ever placed.
  ASSERT_TRUE(fs::is_symlink(log)) << "the swap did not happen";
  EXPECT_EQ(ts::read_file(victim), "precious\n");
}

// The parent-death signal is tied to the thread that started the server; the pools end
// idle threads, so that thread must not be one of theirs.
TEST_F(Load, ServerOutlivesTheIdleThreadThatLoadedIt) {
  const auto pid_file = ts::sandbox() / "server.pid";
  control({{"pid_file", pid_file.string()}});
  pid_t loader = 0;
  auto loaded = platform::runtime::spawn_blocking([&] {
    // The kernel's thread id, because that is the name the thread has under /proc/self/task. It is
    // read after get() has returned, when the task is over.
    loader = ::gettid();
    return jan_load_model(*state, request(model()));
  });
  auto port = loaded.get();
  // Two layers: the outer one says whether the task ran to its end, the inner one whether the load
  // worked.
  ASSERT_TRUE(port.has_value() && port->has_value());
  const pid_t pid = static_cast<pid_t>(std::stoi(ts::read_file(pid_file)));

  // Let the pools end their idle threads, and wait until the kernel has released the one
  // that loaded the model.
  platform::runtime::set_idle_timeout(std::chrono::milliseconds(1));
  // The entry disappears when the kernel has let go of the thread. Checking the server earlier
  // would prove nothing, as the thread might still be alive.
  ASSERT_TRUE(ts::wait_until([&] { return !fs::exists("/proc/self/task/" + std::to_string(loader)); }));
  // The time-out applies to the whole process, so it is raised again for whatever runs afterwards.
  platform::runtime::set_idle_timeout(std::chrono::seconds(10));

  // A parent-death SIGKILL would have been sent before the thread was released.
  platform::http::Request health;
  health.url = "http://127.0.0.1:" + std::to_string(**port) + "/health";
  health.direct = true;
  auto resp = platform::http::send(health);
  ASSERT_TRUE(resp && resp->is_success());
  // No exit status means that the server still runs. A missing handle counts as ended, so that
  // case fails as well.
  EXPECT_EQ(state->server_process.with([](auto& c) { return c ? c->try_wait().has_value() : true; }), false);
  // Signal 0 delivers nothing and just tells whether the process exists. A zombie would pass this
  // test too, which is why try_wait is asked first.
  EXPECT_EQ(::kill(pid, 0), 0);
  stop_server(*state);
}

TEST_F(Load, AnotherUsersLogIsNeitherEmptiedNorReported) {
  // Changing a file's owner needs root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the log file to another user";
  const auto log = tmp() / "llama-server-stderr.log";
  ts::write_file(log, "someone else's text\n");
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  control({{"exit_after_ms", 0}, {"exit_code", 1}, {"stderr_lines", {"our detail"}}});
  auto r = jan_load_model(*state, request(model()));
  ASSERT_FALSE(r);
  // The hint shows that "our detail" was not collected and, just as important, that the other
  // user's text was not passed off as the server's output.
  EXPECT_EQ(r.error(), "llama-server thoát sớm (exit 1). Kiểm tra model file có đúng không.");
  EXPECT_EQ(ts::read_file(log), "someone else's text\n");
}

// Each name a load opens in the shared temporary folder, with what someone else put there:
// the load is never held up, and neither the planted file nor what a link leads to changes.
struct PlantedAtLoad {
  const char* file;
  ts::Planted kind;
};
// Takes the set-up and helpers from Load and adds the parameter, so TEST_P runs once for each
// planted file and kind.
class PlantedLoadFile : public Load, public ::testing::WithParamInterface<PlantedAtLoad> {};

TEST_P(PlantedLoadFile, NeitherHoldsTheLoadNorChanges) {
  const auto [file, kind] = GetParam();
  const auto planted = tmp() / file;
  const auto victim = ts::sandbox() / "victim";
  // Planting reports failure when the kind cannot be set up without root; the case is then skipped
  // instead of passing without a test.
  if (!ts::plant(kind, planted, victim)) GTEST_SKIP() << "needs root";
  control({{"exit_after_ms", 0}, {"exit_code", 1}, {"stderr_lines", {"server detail"}}});
  std::expected<std::uint16_t, std::string> r;
  // Runs the load under a time limit. A load that blocked on opening the planted name would
  // otherwise hang the test run instead of failing it.
  ASSERT_TRUE(ts::returns_in_time([&] { r = jan_load_model(*state, request(model())); }, planted))
      << "the load waited on " << file;
  ASSERT_FALSE(r);
  // A string_view compares the text; comparing two char pointers would compare addresses.
  const bool error_log = std::string_view(file) == kStderrLogName;
  // If the log's name is taken, the server's output is lost and the hint appears. If the plist's
  // name is taken, the log works as usual and "server detail" gets through.
  EXPECT_EQ(r.error(), std::string("llama-server thoát sớm (exit 1). ") +
                           (error_log ? "Kiểm tra model file có đúng không." : "server detail"));
  if (!error_log) {
    // A plist that cannot be written costs a warning and nothing more: the load went on and
    // started the server.
    const auto warn = logs.find_line("prepare_llama_server: ");
    ASSERT_TRUE(warn.has_value());
    EXPECT_TRUE(warn->message.starts_with("prepare_llama_server: Cannot write entitlements plist: "))
        << warn->message;
  }
  EXPECT_EQ(ts::read_file(victim), "keep");
  // For this kind the planted file itself has content to protect, in addition to the victim.
  if (kind == ts::Planted::other_users_file) {
    EXPECT_EQ(ts::read_file(planted), "keep");
  }
}

// Builds each combination of the two files with the kinds of kEveryPlanted, so a kind added there
// is tested for both names without a change here.
std::vector<PlantedAtLoad> planted_at_load() {
  std::vector<PlantedAtLoad> out;
  for (const char* file : {"scrivlo-llama-ents.plist", "llama-server-stderr.log"})
    for (auto kind : ts::kEveryPlanted) out.push_back({file, kind});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLoadFile, ::testing::ValuesIn(planted_at_load()),
                         [](const auto& info) {
                           // GoogleTest allows letters, digits and underscores in these names, so
                           // the file names with their dots and dashes cannot be used. The log
                           // starts with "llama" and the plist does not, which keeps the results
                           // distinct.
                           return std::string(std::string_view(info.param.file).starts_with("llama")
                                                  ? "ErrorLog"
                                                  : "Entitlements") +
                                  ts::planted_name(info.param.kind);
                         });

TEST_F(Load, LogThatCannotBeOpenedDoesNotStopTheLoad) {
  // A folder at the log's name cannot be opened for writing. Losing the log must not cost the user
  // the model, so the load still succeeds.
  fs::create_directories(tmp() / "llama-server-stderr.log");
  auto port = jan_load_model(*state, request(model()));
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(state->stderr_log_path.get(), platform::paths::to_text(tmp() / "llama-server-stderr.log"));
}

TEST_F(Load, EarlyExitBySignalReportsMinusOne) {
  // A process ended by a signal has no exit code; the message shows -1 in its place and still
  // quotes the error output.
  control({{"exit_after_ms", 0}, {"exit_signal", SIGKILL}, {"stderr_lines", {"out of memory"}}});
  auto r = jan_load_model(*state, request(model()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "llama-server thoát sớm (exit -1). out of memory");
  expect_idle();
}

// Unload, the next load, the health time-out and an early exit each leave no zombie.
TEST_F(Load, EveryEndOfAServerReapsIt) {
  const auto pid_file = ts::sandbox() / "server.pid";
  // Starts a server with the given behaviour and returns the result together with the server's
  // process id, which is available even when the load failed.
  auto start = [&](Value more, std::chrono::seconds deadline = kHealthDeadline) {
    // Removes the id of the previous start, so an old number can never be read as the new one. If
    // the server wrote none, std::stoi throws and the test fails.
    fs::remove(pid_file);
    more["pid_file"] = pid_file.string();
    control(more);
    auto r = load_model(*state, request(model()), deadline);
    return std::pair{r, static_cast<pid_t>(std::stoi(ts::read_file(pid_file)))};
  };

  auto [first, pid1] = start(Value::object());
  ASSERT_TRUE(first) << first.error();
  auto [second, pid2] = start(Value::object());
  ASSERT_TRUE(second) << second.error();
  // reaped() is true when waitpid reports that this process has no such child. A zombie would
  // still be a child, and so would a running server.
  EXPECT_TRUE(reaped(pid1)) << "the next load";
  jan_unload_model(*state);
  EXPECT_TRUE(reaped(pid2)) << "the unload";

  // Two seconds replace the usual deadline, so the server that never becomes healthy is given up
  // quickly.
  auto [late, pid3] = start({{"never_ready", true}}, seconds(2));
  ASSERT_FALSE(late);
  EXPECT_TRUE(reaped(pid3)) << "the health time-out";

  // never_ready rules out that a health check succeeds within the 200 ms, so the load is bound to
  // see the exit.
  auto [early, pid4] = start({{"exit_after_ms", 200}, {"never_ready", true}});
  ASSERT_FALSE(early);
  EXPECT_TRUE(reaped(pid4)) << "an early exit";
}

// A proxy of the environment cannot reach the server on the loopback address.
TEST_F(Load, HealthCheckIgnoresProxiesOfTheEnvironment) {
  // All four variables point to a port on which no proxy is expected, so a health check that used
  // one would not reach the server. The no_proxy variables are cleared because they could exempt
  // the loopback address and hide that.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(var, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // A deadline that never ends a load on a busy machine, yet ends a broken one in time.
  auto port = load_model(*state, request(model()), seconds(30));
  ASSERT_TRUE(port) << port.error();
}

TEST_F(Load, HealthTimeOutKillsTheServer) {
  control({{"never_ready", true}});
  // A name that no other test here uses, so the process count below concerns this server alone.
  const auto m = model("never-ready.gguf");
  // The shortened deadline of 3 seconds also appears in the message, which shows that the text is
  // built from the actual limit.
  auto r = load_model(*state, request(m), seconds(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "llama-server không khởi động được sau 3s. Cần ≥4 GB RAM free cho model 2.6 GB. Log: " +
                platform::paths::to_text(tmp() / "llama-server-stderr.log"));
  // Giving up must also end the server; otherwise it would keep its memory and port with nobody
  // left to stop it.
  EXPECT_EQ(processes_with(m), 0);
  expect_idle();
}

TEST_F(Load, ProgressLineEveryFifteenSeconds) {
  const auto ready = ts::sandbox() / "ready";
  control({{"ready_file", ready.string()}});
  std::expected<std::uint16_t, std::string> port;
  std::thread load([&] { port = jan_load_model(*state, request(model())); });
  const std::string prefix = "⏳ llama-server loading... ";
  // The result is stored, not asserted, because the loading thread must be joined first. The wait
  // is far longer than 15 seconds to leave room for a slow machine.
  const bool logged = ts::wait_until([&] { return !logs.find(prefix).empty(); }, seconds(100));
  // Written whether or not a line was seen, so that the load can finish and the join does not wait
  // for the full deadline.
  ts::write_file(ready, "");
  load.join();
  ASSERT_TRUE(logged);
  ASSERT_TRUE(port) << port.error();
  // Usually 15 s; a cycle whose health check ends late steps over a multiple of 15.
  const std::string line = logs.find(prefix);
  const std::string tail = line.substr(prefix.size());
  const auto secs = tail.substr(0, tail.find('s'));
  // For "15s / 180s" the part before the first "s" is "15", and the rest must match exactly. If
  // there is no "s", secs is the whole text and the comparison fails.
  EXPECT_EQ(tail, secs + "s / 180s") << line;
  // The check for digits comes first because std::stoi throws on other text, and && stops before
  // reaching it. 15 and 30 pass; 0 and 16 do not.
  EXPECT_TRUE(!secs.empty() && secs.find_first_not_of("0123456789") == std::string::npos &&
              std::stoi(secs) % 15 == 0 && std::stoi(secs) > 0)
      << line;
}

TEST_F(Load, LoadWhileRunningStopsTheOldServerAndAFailureLeavesIdle) {
  const auto first = model("first.gguf");
  ASSERT_TRUE(jan_load_model(*state, request(first)));
  ASSERT_EQ(processes_with(first), 1);

  // Affects servers started from now on; the first one keeps running as it was.
  control({{"exit_after_ms", 0}, {"exit_code", 1}, {"stderr_lines", {"boom"}}});
  auto r = jan_load_model(*state, request(model("second.gguf")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "llama-server thoát sớm (exit 1). boom");
  // The old server is stopped before the new one is tried, so a failed load does not fall back to
  // the model that was running.
  EXPECT_EQ(processes_with(first), 0);
  expect_idle();
}

TEST_F(Load, MissingServerNamesJan) {
  // Removes the server that SetUp installed, so the search finds none.
  fs::remove_all(home() / ".jan");
  auto r = jan_load_model(*state, request(model()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Không tìm thấy llama-server binary. Hãy cài Jan (https://jan.ai) trước.");
  expect_idle();
}

TEST_F(Load, ServerThatCannotStart) {
  fs::remove_all(home() / ".jan");
  // Directly in the llama.cpp folder, without the variant folder that SetUp uses. The search
  // accepts the file because it exists, so the failure comes later, when it is to be executed.
  auto exe = home() / ".jan" / "engines" / "llama.cpp" / "llama-server";
  ts::write_file(exe, "not a program");  // exists, but is not executable
  auto r = jan_load_model(*state, request(model()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Không thể khởi động llama-server: Permission denied (os error 13)");
  expect_idle();
}

TEST_F(Load, UnloadStopsTheServerAndRepeats) {
  const auto m = model();
  ASSERT_TRUE(jan_load_model(*state, request(m)));
  ASSERT_EQ(processes_with(m), 1);
  jan_unload_model(*state);
  EXPECT_EQ(processes_with(m), 0);
  expect_idle();
  // With nothing left to stop, a second unload must change nothing and must not fail.
  jan_unload_model(*state);
  expect_idle();
  EXPECT_TRUE(logs.any_contains("llama-server stopped"));
}

TEST_F(Load, UnloadAfterTheServerDiedOnItsOwn) {
  ASSERT_TRUE(jan_load_model(*state, request(model())));
  // Dereferences the handle without a check, which is allowed because the load above was asserted
  // to have succeeded.
  auto pid = state->server_process.with([](auto& c) { return c->pid(); });
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits until the process is gone, so the unload meets a dead server rather than one that is
  // still ending.
  ts::wait_until([&] { return processes_with(model()) == 0; });
  jan_unload_model(*state);
  expect_idle();
}

TEST_F(Load, ServerLostKeepsTheHandleUntilTheNextStop) {
  const auto m = model();
  ASSERT_TRUE(jan_load_model(*state, request(m)));
  // What a chat does when its health check fails.
  state->server_port.set(std::nullopt);
  // Port and model are cleared, but the handle stays. The status depends on these two fields, so
  // it says "not loaded" although the process runs.
  state->model_id.set(std::nullopt);
  EXPECT_EQ(platform::decode::encode(jan_get_status(*state)).dump(),
            R"({"loaded":false,"model_id":null,"port":null})");
  EXPECT_EQ(processes_with(m), 1);
  // The stop has to work through the handle, since the port is no longer known. Otherwise the
  // server would run on unnoticed.
  jan_unload_model(*state);
  EXPECT_EQ(processes_with(m), 0);
  expect_idle();
}

TEST_F(Load, OverlappingLoadsLeaveOneServerAndAConsistentState) {
  // A slow start makes it very likely that the second load arrives while the first is still
  // waiting for its server.
  control({{"ready_after_ms", 1200}});
  const auto a = model("a.gguf"), b = model("b.gguf");
  std::expected<std::uint16_t, std::string> ra, rb;
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread watcher([&] {
    while (!done) {
      // The watcher is the sole writer, so reading the old maximum and storing the new one as two
      // steps loses nothing. The atomic is needed because the main thread reads it later.
      most = std::max(most.load(), ts::processes_alive_together({a, b}));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread ta([&] { ra = jan_load_model(*state, request(a)); });
  std::thread tb([&] { rb = jan_load_model(*state, request(b)); });
  ta.join();
  tb.join();
  // Set after both loads have ended, so the watcher covers their whole run, and before its join,
  // which would otherwise never return.
  done = true;
  watcher.join();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(most.load(), 1) << "two servers ran at once";
  EXPECT_EQ(ts::processes_alive_together({a, b}), 1);
  auto st = jan_get_status(*state);
  ASSERT_TRUE(st.loaded);
  // Either load may come last, so the survivor is looked up instead of assumed. Model and port
  // must then belong to the same load: a mix, such as the model of a with the port of b, fails.
  const auto& alive = processes_with(a) == 1 ? a : b;
  EXPECT_EQ(st.model_id, alive);
  EXPECT_EQ(st.port, alive == a ? *ra : *rb);
}

// The server's own processes, a child and a double-forked grandchild, go with it: at the
// unload, at the next load, when the server ends by itself and when the state is dropped.
TEST_F(Load, TheServersOwnProcessesGoWithIt) {
  const auto children = ts::sandbox() / "children";
  const auto pid_file = ts::sandbox() / "server.pid";
  struct Started {
    // A pidfd stays tied to the one process it was opened for, while a bare id could be given to a
    // new process after the old one has ended.
    std::vector<int> pidfds;
    pid_t server = -1;
  };
  auto load = [&] {
    // Removes the list of the previous server, so the ids read below come from this start.
    fs::remove(children);
    control({{"children_file", children.string()}, {"pid_file", pid_file.string()}});
    Started s;
    auto r = jan_load_model(*state, request(model()));
    EXPECT_TRUE(r) << r.error();
    std::istringstream ids(ts::read_file(children));
    for (pid_t pid; ids >> pid;) s.pidfds.push_back(ts::open_pidfd(pid));
    // The child and the double-forked grandchild. The grandchild has lost its parent link to the
    // server, so killing by parentage alone would miss it.
    EXPECT_EQ(s.pidfds.size(), 2u);
    s.server = static_cast<pid_t>(std::stoi(ts::read_file(pid_file)));
    return s;
  };
  // Goes through all descriptors even after one has failed, so that each is closed and each
  // remaining process is killed. It uses up the descriptors, so it may be called once per Started.
  auto all_end = [](const Started& s) {
    bool ended = true;
    for (int fd : s.pidfds) {
      EXPECT_GE(fd, 0);
      if (!ts::ends(fd)) {
        ended = false;
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);  // leave nothing behind
      }
      ::close(fd);
    }
    return ended;
  };
  const Started unloaded = load();
  jan_unload_model(*state);
  EXPECT_TRUE(all_end(unloaded)) << "the unload";
  const Started replaced = load();
  const Started next = load();
  EXPECT_TRUE(all_end(replaced)) << "the next load";
  // SIGKILL gives the server no chance to clean up after itself, so its processes have to be ended
  // from outside.
  ASSERT_EQ(::kill(next.server, SIGKILL), 0);
  EXPECT_TRUE(all_end(next)) << "the server's own end";
  // The state still holds the handle of the server that was just killed; this load has to replace
  // it without trouble.
  const Started dropped = load();
  // The fixture's own pointer is emptied here, so no code may use `state` after this line.
  state.reset();
  EXPECT_TRUE(all_end(dropped)) << "the dropped state";
}

TEST_F(Load, DroppingTheStateKillsTheServer) {
  const auto m = model();
  ASSERT_TRUE(jan_load_model(*state, request(m)));
  ASSERT_EQ(processes_with(m), 1);
  // No unload comes first: destroying the state must itself stop the server, and have done so by
  // the time reset() returns, since the count is taken at once.
  state.reset();
  EXPECT_EQ(processes_with(m), 0);
}

}  // namespace
}  // namespace jan_llm

namespace jan_llm {
namespace {

using namespace engine_test;

TEST(HostExit, ExitKillsTheRunningServer) {
  // A plain TEST without the Load fixture, so the server and the GPU stub are set up by hand. The
  // fixture's state would live in the parent process, whereas this one must be created in the
  // child that exits.
  install_old_layout();
  stub_nvidia("");
  // Built before the death test, so the child that starts the server and the parent that later
  // looks for it use the same path.
  const auto m = (ts::sandbox() / "exit-model.gguf").string();
  // The host ends with std::exit, which destroys no shared state: the server must go anyway.
  EXPECT_EXIT(
      {
        auto state = JanLLMState::create();
        auto port = jan_load_model(*state, LoadModelRequest{m, {}, {}, {}, {}, {}});
        std::exit(port && processes_with(m) == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Polls for up to 5 seconds, because the server's end may come a moment after the host's. The
  // host exits with 0 just when exactly one server was running, so a count of 0 here means that it
  // has gone and not that it never started.
  EXPECT_TRUE(ts::wait_until([&] { return processes_with(m) == 0; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace jan_llm
