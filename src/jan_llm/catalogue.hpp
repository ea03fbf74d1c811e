#pragma once
// The built-in catalogue of small GGUF models and the check for the default model.
// Threads: any; every call looks at the file system afresh.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace jan_llm {

struct CatalogueFamily {
  std::string_view family;
  std::string_view family_label;
  std::string_view ram_hint;
  std::string_view dest_dir_name;
  std::string_view repo_path;  // on the model-hosting site
};

struct CatalogueRow {
  std::size_t family;  // index into catalogue_families()
  std::string_view quant;
  std::string_view file_name;
  std::uint64_t size_mb;
};

std::span<const CatalogueFamily> catalogue_families();
std::span<const CatalogueRow> catalogue_rows();

// The model-hosting origin this build was configured with (no trailing slash).
std::string_view model_host();
// host + repository path + "/resolve/main".
std::string family_base_url(const CatalogueFamily& f, std::string_view host = model_host());
// "{base}/{file}?download=true"
std::string catalogue_download_url(const CatalogueRow& row, std::string_view host = model_host());

inline constexpr std::string_view kDefaultQuant = "Q4_K_M";
inline constexpr std::string_view kDefaultModelFile = "Jan-v3-4b-base-instruct-Q4_K_M.gguf";
inline constexpr std::string_view kDefaultModelDirName = "jan-v3-4b";
// The default entry's address: the download's default.
std::string default_download_url();

// Catalogue presence: at least 101 MiB. Default-model (and download) presence: above 100 MB.
inline constexpr std::uint64_t kCataloguePresentBytes = 105'906'176;
inline constexpr std::uint64_t kModelPresentBytes = 100'000'000;

// The first folder whose `file_name` has at least kCataloguePresentBytes, as path text.
std::optional<std::string> find_model_file(const std::vector<std::filesystem::path>& folders,
                                           std::string_view file_name);

// The eleven entries, each a byte-ordered object, in table order.
platform::Value jan_list_nano_quants();
// Where the default family's file of `quant` (default Q4_K_M) lies, if anywhere.
std::optional<std::string> jan_check_default_model(const std::optional<std::string>& quant);

}  // namespace jan_llm
