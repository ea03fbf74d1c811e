#pragma once
// Downloading one GGUF model file with "jan-download-progress" events.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/decode.hpp"
#include "platform/host.hpp"
#include "platform/http.hpp"

namespace jan_llm {

inline constexpr std::string_view kDownloadProgressEvent = "jan-download-progress";

struct DownloadArgs {
  std::optional<std::string> url;            // default: the catalogue's default entry
  std::optional<std::string> dest_dir;       // used as passed
  std::optional<std::string> dest_dir_name;  // under home/jan/models (ignored with dest_dir)
  std::optional<std::string> dest_filename;  // default: the default model's file name
};

// Downloads into the destination folder and answers the destination path as text. The
// body goes to a partial file beside the destination that is renamed into place only once
// it is complete, so a failed call never leaves a truncated model at the destination.
// Blocks the calling thread; the body is written from the transfer's callback on that thread,
// opening the file and the final flush run on the blocking pool.
std::expected<std::string, std::string> jan_download_model(platform::AppHandle& app,
                                                           const DownloadArgs& args);

namespace model_download {
// The address both requests go to: unchanged when it holds a "?", else "?download=true" added.
std::string probe_url(std::string_view url);
// The size that a HEAD response reports: its content length, else "x-linked-size", else 0.
std::uint64_t probed_size(const platform::http::Response& head);
// "x-linked-size" read as a u64 ("+" allowed); none when malformed or out of range.
std::optional<std::uint64_t> parse_linked_size(std::string_view value);
// A single path component: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);
}  // namespace model_download

}  // namespace jan_llm

// The page's arguments of jan_download_model.
PLATFORM_RECORD(jan_llm::DownloadArgs, url, (dest_dir, "destDir"), (dest_dir_name, "destDirName"),
                (dest_filename, "destFilename"));
