#pragma once
// Image generation with the outside program iris.
// Threads: any; generations running at once take distinct file names.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decode.hpp"
#include "platform/host.hpp"

namespace jan_llm {

struct IrisRequest {
  std::string model_dir;
  std::string prompt;
  std::vector<std::string> input_images;  // Base64, or data URLs
  std::optional<std::uint32_t> width;     // 512 when none
  std::optional<std::uint32_t> height;    // 512 when none
  std::optional<std::uint32_t> steps;     // 50 when none
  std::optional<std::int64_t> seed;       // passed only when given
};

// iris next to the running executable, then in ~/.scrivlo-desktop, then what `which iris`
// prints. Blocking (it may run `which`).
std::optional<std::filesystem::path> find_iris_binary();

// The argument list after the program, in iris's order.
std::vector<std::string> iris_arguments(const IrisRequest& req, const std::string& output_path,
                                        const std::vector<std::string>& reference_paths);

// A reference image element as bytes: the text after the first "," (a data URL's payload),
// decoded as strict standard Base64.
std::expected<std::string, std::string> decode_reference_image(std::string_view element);

// Runs iris for the request, sending "iris_progress" events through `app`; answers the
// output image's path. Blocking until iris ends (no time-out).
std::expected<std::string, std::string> jan_iris_generate(const IrisRequest& req, platform::AppHandle& app);

}  // namespace jan_llm

// The page's arguments of jan_iris_generate.
PLATFORM_RECORD(jan_llm::IrisRequest, (model_dir, "modelDir"), prompt, (input_images, "inputImages"), width,
                height, steps, seed);
