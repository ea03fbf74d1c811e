#pragma once
// Finding the user's Jan installation: its data, engines and model folders and the
// llama-server executable. Candidates of all three desktop systems are probed everywhere.
// Threads: any; every call looks at the file system afresh.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/decode.hpp"

namespace jan_llm {

struct JanPaths {
  std::optional<std::string> jan_data_dir;
  std::optional<std::string> engines_dir;
  std::optional<std::string> models_dir;
  std::optional<std::string> llama_server_bin;
};

inline constexpr std::array<std::string_view, 4> kServerNames = {"llama-server", "llama-server.exe", "server",
                                                                 "server.exe"};

// The home folder as the platform reports it, "." when there is none.
std::filesystem::path jan_home();

// The first server executable: the newer layout under the macOS data folder first, then
// the subfolders of the engines folder, then the engines folder itself.
std::optional<std::string> find_llama_server_bin(const std::optional<std::string>& engines_dir);

// Probes the file system now (nothing cached) and logs the result.
std::expected<JanPaths, std::string> jan_find_paths();

}  // namespace jan_llm

PLATFORM_RECORD(jan_llm::JanPaths, jan_data_dir, engines_dir, models_dir, llama_server_bin);
