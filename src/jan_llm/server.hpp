#pragma once
// Starting, stopping and reporting the llama-server that serves the loaded model.
// Loads and unloads are serialised on the state's `load_serial`, so two overlapping
// loads never leave two servers or a state mixed from both.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jan_llm/hardware.hpp"
#include "jan_llm/state.hpp"
#include "platform/decode.hpp"
#include "platform/json.hpp"

namespace jan_llm {

struct LoadModelRequest {
  std::string model_path;
  std::optional<std::int32_t> n_gpu_layers;  // absent or -1: automatic
  std::optional<std::uint32_t> ctx_size;     // absent: automatic; 0 is used as given
  std::optional<std::int32_t> threads;       // absent or below 1: automatic
  std::optional<bool> flash_attn;
  std::optional<std::string> cache_type_k;
};

// What the command line, the start log line and the recorded state use.
struct LaunchSettings {
  std::int32_t gpu_layers = 0;
  std::uint32_t ctx_size = 0;
  std::int32_t threads = 0;
  std::int32_t threads_batch = 0;
  bool flash_attn = false;
  std::string cache_type;
  bool cpu_only = false;
  std::string batch_size;
  std::string ubatch_size;
};

LaunchSettings launch_settings(const LoadModelRequest& req, const HardwareInfo& hw);
std::vector<std::string> server_args(const std::string& model_path, std::uint16_t port,
                                     const LaunchSettings& s, const std::string& api_key);

inline constexpr std::string_view kJanWebsite = "https://jan.ai";
inline constexpr std::string_view kStderrLogName = "llama-server-stderr.log";
inline constexpr std::chrono::seconds kHealthDeadline{180};

// The failure detail of an early exit: the last four lines of the error log joined with
// " | ", trimmed; a fixed hint when that is empty.
std::string early_exit_detail(std::string_view log_bytes);

// The whole load with a chosen health deadline (tests shorten it). Returns the port.
std::expected<std::uint16_t, std::string> load_model(JanLLMState& state, const LoadModelRequest& req,
                                                     std::chrono::seconds health_deadline);
// jan_load_model: the load with the 180-second deadline.
std::expected<std::uint16_t, std::string> jan_load_model(JanLLMState& state, const LoadModelRequest& req);

// Kills and reaps the running server, if any, and brings the state to idle. Never fails.
void stop_server(JanLLMState& state);
void jan_unload_model(JanLLMState& state);

struct ServerStatus {
  bool loaded = false;
  std::optional<std::string> model_id;
  std::optional<std::uint16_t> port;
};
ServerStatus jan_get_status(JanLLMState& state);

}  // namespace jan_llm

PLATFORM_RECORD(jan_llm::ServerStatus, loaded, model_id, port);
PLATFORM_RECORD(jan_llm::LoadModelRequest, model_path, n_gpu_layers, ctx_size, threads, flash_attn,
                cache_type_k);
