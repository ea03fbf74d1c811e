#pragma once
// GGUF model files on this machine: the Jan model folders and the user's custom folder.
// Nothing is cached; every call looks at the file system afresh and changes nothing.
// Threads: any.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decode.hpp"

namespace jan_llm {

struct ModelInfo {
  std::string id;  // always equal to path
  std::string name;
  std::string path;
  std::uint64_t size_mb = 0;
  std::string family;
};

// `custom_models_dir` of ~/.scrivlo-desktop/jan-config.json; absent on any problem,
// including a missing home folder.
std::optional<std::filesystem::path> get_custom_models_dir();

namespace model_store {
// The home folder, or "." when the platform reports none.
std::filesystem::path home_or_dot();
// The three Jan model folders below `home`, in probing order.
std::vector<std::filesystem::path> jan_model_dirs(const std::filesystem::path& home);
// Size in bytes following links; none when the metadata cannot be read.
std::optional<std::uint64_t> file_size(const std::filesystem::path& p);
// The extension: after the last ".", none when the name has no "."
// or its only "." is the first character.
std::optional<std::string_view> file_extension(std::string_view file_name);
// "Qwen", "Llama", "Mistral", "Gemma", "Phi", "DeepSeek" or "GGUF" from a file name.
std::string model_family(std::string_view file_name);
}  // namespace model_store

// Appends every *.gguf file below `dir` (down to `depth` levels of sub-folders).
void collect_gguf_files(const std::filesystem::path& dir, std::vector<ModelInfo>& out, std::uint32_t depth);

// The sorted, duplicate-free list of the jan_list_models reply.
std::vector<ModelInfo> jan_list_models();

}  // namespace jan_llm

PLATFORM_RECORD(jan_llm::ModelInfo, id, name, path, size_mb, family);
