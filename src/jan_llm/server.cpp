#include "jan_llm/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "jan_llm/jan_paths.hpp"
#include "jan_llm/log_target.hpp"
#include "jan_llm/resign.hpp"
#include "platform/handle.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace jan_llm {
namespace fs = std::filesystem;
namespace {

// Servers started and not yet reaped, with their start times. The host ends with
// std::exit, which runs no destructor of the shared state, so an exit handler kills what
// is still running rather than leave a model server holding its memory after the window
// has closed. The start time guards against a pid that was reaped elsewhere (a dropped
// state) and handed out again.
std::mutex g_live_mutex;
std::map<pid_t, std::string> g_live;

// Empty once the process is gone (this runs in an exit handler: nothing may throw).
std::string start_time(pid_t pid) {
  auto read = platform::paths::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return {};
  const std::string& stat = *read;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  // Fields from the state (3rd) on; the start time is the 22nd.
  for (int i = 3; i <= 22 && fields >> f; ++i) {
    if (i == 22) return f;
  }
  return {};
}

void kill_live_servers() {
  std::lock_guard l(g_live_mutex);
  for (const auto& [pid, started] : g_live)
    if (!started.empty() && start_time(pid) == started) platform::process::kill_tree(pid);
}

void track(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(kill_live_servers); });
  auto started = start_time(pid);
  std::lock_guard l(g_live_mutex);
  g_live[pid] = std::move(started);
}

// Once the child is reaped or about to be.
void untrack(pid_t pid) {
  std::lock_guard l(g_live_mutex);
  g_live.erase(pid);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool gpu_class(std::string_view backend) { return contains(backend, "metal") || contains(backend, "cuda"); }

// A listener on 127.0.0.1 with a port the system picked; it holds the port until closed.
struct PortReservation {
  platform::unique_fd fd;
  std::uint16_t port = 0;
};

std::expected<void, std::string> find_free_port(PortReservation& out) {
  platform::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(platform::os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd.get(), 128) != 0)
    return std::unexpected(platform::os_error(errno));
  socklen_t len = sizeof(addr);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(platform::os_error(errno));
  out.port = ntohs(addr.sin_port);
  out.fd = std::move(fd);
  return {};
}

// Creates or empties the error log and returns it open for the server's standard error.
// The name is fixed in a shared folder, so a planted link, a non-regular file or another
// user's file is neither emptied nor written to (stderr is then discarded, as for any log
// that cannot be opened). The server gets this very descriptor: opening the name again
// would follow whatever was put there after the check.
platform::unique_fd prepare_error_log(const fs::path& p) {
  auto fd = platform::paths::open_own_file(p, platform::paths::OwnFileUse::replace, 0666);
  return fd ? std::move(*fd) : platform::unique_fd();
}

// The log read whole; empty when it cannot be read or is not ours (what
// another user left there is not this server's diagnostics).
std::string read_log(const fs::path& p) {
  auto fd = platform::paths::open_own_file(p, platform::paths::OwnFileUse::read);
  if (!fd) return {};
  return platform::paths::read_to_end(fd->get()).value_or(std::string());
}

}  // namespace

LaunchSettings launch_settings(const LoadModelRequest& req, const HardwareInfo& hw) {
  LaunchSettings s;
  s.gpu_layers = req.n_gpu_layers && *req.n_gpu_layers != -1 ? *req.n_gpu_layers : auto_gpu_layers(hw);
  s.ctx_size = req.ctx_size ? *req.ctx_size : auto_ctx_size(hw);
  const auto cores = static_cast<std::int32_t>(hw.cpu_cores);
  s.threads = req.threads && *req.threads >= 1 ? *req.threads : cores;
  s.threads_batch =
      static_cast<std::int32_t>(std::min<std::int64_t>(2 * static_cast<std::int64_t>(cores), 16));
  const bool gpu = gpu_class(hw.best_backend);
  s.flash_attn = req.flash_attn.value_or(gpu);
  s.cache_type = req.cache_type_k ? *req.cache_type_k : (gpu ? "f16" : "q8_0");
  s.cpu_only = s.gpu_layers == 0;
  s.batch_size = s.cpu_only ? "512" : "2048";
  s.ubatch_size = s.cpu_only ? "256" : "1024";
  return s;
}

std::vector<std::string> server_args(const std::string& model_path, std::uint16_t port,
                                     const LaunchSettings& s, const std::string& api_key) {
  std::vector<std::string> a = {"--no-webui",
                                "--jinja",
                                "--model",
                                model_path,
                                "--port",
                                std::to_string(port),
                                "--host",
                                "127.0.0.1",
                                "--ctx-size",
                                std::to_string(s.ctx_size),
                                "--n-gpu-layers",
                                std::to_string(s.gpu_layers),
                                "--threads",
                                std::to_string(s.threads),
                                "--threads-batch",
                                std::to_string(s.threads_batch),
                                "--batch-size",
                                s.batch_size,
                                "--ubatch-size",
                                s.ubatch_size,
                                "--cont-batching",
                                "--defrag-thold",
                                "0.1",
                                "--cache-type-k",
                                s.cache_type,
                                "--api-key",
                                api_key,
                                "--log-disable"};
  if (s.flash_attn) {
    a.push_back("--cache-type-v");
    a.push_back(s.cache_type);
  }
  a.push_back("--mlock");
  if (s.flash_attn) a.push_back("--flash-attn");
  return a;
}

std::string early_exit_detail(std::string_view log_bytes) {
  // A carriage return ending the last line goes with the trim.
  std::string_view text = platform::text::is_valid_utf8(log_bytes) ? log_bytes : std::string_view{};
  std::string detail(platform::text::trim(platform::text::join_last_lines(text, 4, " | ")));
  if (detail.empty()) return "Kiểm tra model file có đúng không.";
  return detail;
}

void stop_server(JanLLMState& state) {
  // The child's lock is held until the old process is gone, so nothing can take or
  // replace the handle half way.
  state.server_process.with([](std::optional<platform::process::Child>& child) {
    if (child) {
      untrack(child->pid());
      child->kill();
      child.reset();
    }
  });
  state.server_port.set(std::nullopt);
  state.model_id.set(std::nullopt);
  state.stderr_log_path.set(std::nullopt);
  state.cpu_only.set(false);
  state.ctx_size.set(0);
}

namespace {

std::expected<std::string, std::string> find_server_binary() {
  auto paths = PLATFORM_TRY(jan_find_paths());
  if (!paths.llama_server_bin)
    return std::unexpected(
        fmt::format("Không tìm thấy llama-server binary. Hãy cài Jan ({}) trước.", kJanWebsite));
  return *paths.llama_server_bin;
}

std::expected<LaunchSettings, std::string> settings_for(const LoadModelRequest& req) {
  return launch_settings(req, PLATFORM_TRY(jan_detect_hardware()));
}

// Starts the server with its standard error in the log file; the reserved port is let go just
// before, so the server can bind it.
std::expected<platform::process::Child, std::string> spawn_server(const std::string& bin,
                                                                  const std::vector<std::string>& args,
                                                                  const LaunchSettings& s,
                                                                  const fs::path& log_path,
                                                                  PortReservation& reservation) {
  if (auto r = prepare_llama_server(bin); !r)
    platform::log::warn(kLogTarget, "prepare_llama_server: {} (continuing anyway)",
                        platform::log::outside(r.error()));

  platform::unique_fd log_fd = prepare_error_log(log_path);
  reservation.fd.reset();  // the server binds the port next

  if (s.cpu_only)
    platform::log::warn(
        kLogTarget,
        "[Jan] ⚠️  CPU-only mode (gpu_layers=0). Inference will be slow (~1-2 tok/s). ctx={} reduces "
        "prefill time.",
        s.ctx_size);

  platform::process::Command cmd;
  cmd.program = bin;
  cmd.args = args;
  cmd.in = platform::process::Stdio::inherit();
  cmd.out = platform::process::Stdio::null();
  cmd.err = log_fd ? platform::process::Stdio::from_fd(log_fd.get()) : platform::process::Stdio::null();
  cmd.kill_on_drop = true;
  // Under the guard, what the server starts goes with it, however it ends.
  cmd.guarded = true;
  auto spawned = platform::process::spawn(cmd);
  log_fd.reset();
  if (!spawned) return std::unexpected("Không thể khởi động llama-server: " + spawned.error());
  return std::move(*spawned);
}

// Polls /health once a second until it answers 2xx; an early exit or the deadline ends the
// wait (the child is killed at the deadline).
std::expected<void, std::string> wait_for_health(platform::process::Child& child, std::uint16_t port,
                                                 const fs::path& log_path,
                                                 std::chrono::seconds health_deadline) {
  const auto started = std::chrono::steady_clock::now();
  const std::string url = fmt::format("http://127.0.0.1:{}/health", port);
  const auto deadline_s = static_cast<long long>(health_deadline.count());
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (auto exited = child.try_wait()) {
      untrack(child.pid());
      const int code = exited->code ? *exited->code : -1;
      return std::unexpected(
          fmt::format("llama-server thoát sớm (exit {}). {}", code, early_exit_detail(read_log(log_path))));
    }
    platform::http::Request health;
    health.url = url;
    health.timeout = std::chrono::seconds(2);
    health.direct = true;
    if (auto resp = platform::http::send(health); resp && resp->is_success()) {
      platform::log::info(kLogTarget, "✅ llama-server ready on port {}", port);
      return {};
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (secs != 0 && secs % 15 == 0)
      platform::log::info(kLogTarget, "⏳ llama-server loading... {}s / {}s", secs, deadline_s);
    if (elapsed >= health_deadline) {
      untrack(child.pid());
      child.kill();
      return std::unexpected(fmt::format(
          "llama-server không khởi động được sau {}s. Cần ≥4 GB RAM free cho model 2.6 GB. Log: {}",
          deadline_s, platform::paths::to_text(log_path)));
    }
  }
}

// Published only once healthy: during the wait the state stays idle.
void publish(JanLLMState& state, platform::process::Child child, std::uint16_t port,
             const LoadModelRequest& req, const LaunchSettings& s, const fs::path& log_path) {
  auto replaced = state.server_process.with([&](std::optional<platform::process::Child>& slot) {
    auto old = std::move(slot);
    slot = std::move(child);
    return old;
  });
  if (replaced) {
    untrack(replaced->pid());
    replaced.reset();
  }
  state.server_port.set(port);
  state.model_id.set(req.model_path);
  state.stderr_log_path.set(platform::paths::to_text(log_path));
  state.cpu_only.set(s.cpu_only);
  state.ctx_size.set(s.ctx_size);
}

}  // namespace

std::expected<std::uint16_t, std::string> load_model(JanLLMState& state, const LoadModelRequest& req,
                                                     std::chrono::seconds health_deadline) {
  std::lock_guard serial(state.load_serial);
  stop_server(state);

  const std::string bin = PLATFORM_TRY(find_server_binary());
  PortReservation reservation;
  if (auto r = find_free_port(reservation); !r)
    return std::unexpected("Không tìm được port trống: " + r.error());
  const std::uint16_t port = reservation.port;

  const LaunchSettings s = PLATFORM_TRY(settings_for(req));
  const auto args = server_args(req.model_path, port, s, state.api_key);
  platform::log::info(
      kLogTarget,
      "Starting llama-server: {} → port {} | gpu_layers={} ctx={} threads={} threads_batch={} "
      "flash={} cache_k/v={}",
      platform::log::outside(req.model_path), port, s.gpu_layers, s.ctx_size, s.threads, s.threads_batch,
      s.flash_attn, s.cache_type);

  const fs::path log_path = platform::paths::temp_dir() / kStderrLogName;
  platform::process::Child child = PLATFORM_TRY(spawn_server(bin, args, s, log_path, reservation));
  track(child.pid());

  PLATFORM_TRY(wait_for_health(child, port, log_path, health_deadline));
  publish(state, std::move(child), port, req, s, log_path);
  return port;
}

std::expected<std::uint16_t, std::string> jan_load_model(JanLLMState& state, const LoadModelRequest& req) {
  return load_model(state, req, kHealthDeadline);
}

void jan_unload_model(JanLLMState& state) {
  {
    std::lock_guard serial(state.load_serial);
    stop_server(state);
  }
  platform::log::info(kLogTarget, "llama-server stopped");
}

ServerStatus jan_get_status(JanLLMState& state) {
  ServerStatus st;
  st.port = state.server_port.get();
  st.model_id = state.model_id.get();
  st.loaded = st.port.has_value();
  return st;
}

}  // namespace jan_llm
