/*
 * Joins two constant tables, model families and their quantised files, into download URLs and a
 * JSON listing, and looks on disk for files already present. Each row points to its family by
 * index, which supplies the repository path and the destination folder name. Disk lookups go
 * through the same two folders per family and are repeated on each call, so results follow the
 * file system without any cached state.
 */
#include "jan_llm/catalogue.hpp"

#include <fmt/format.h>

#include "jan_llm/models.hpp"
#include "platform/paths.hpp"

#ifndef QUORBIN_MODEL_HOST
#define QUORBIN_MODEL_HOST "https://huggingface.co"
#endif

namespace jan_llm {
namespace fs = std::filesystem;

namespace {

// Order matters: rows refer to these entries by position, and the default URL and default model
// check both use entry 0. Each repository path starts with a slash because family_base_url adds
// none.
constexpr std::array<CatalogueFamily, 3> kFamilies{{
    {"jan-v3-4b", "Jan-v3-4B", ">8 GB", "jan-v3-4b", "/janhq/Jan-v3-4B-base-instruct-gguf"},
    {"qwen3-4b", "Qwen3-4B Thinking", ">12 GB", "qwen3-4b-thinking-2507",
     "/quantmill/Qwen3-4B-Thinking-2507-GGUF"},
    {"qwen3-1.7b", "Qwen3-1.7B",
     "8\u2013"
     "12 GB",
     "qwen3-1.7b", "/quantmill/Qwen3-1.7B-GGUF"},
}};

// The first field indexes kFamilies without a bounds check, so inserting or reordering families
// means renumbering rows.
constexpr std::array<CatalogueRow, 11> kRows{{
    {0, "Q3_K_M", "Jan-v3-4b-base-instruct-Q3_K_M.gguf", 2240},
    {0, "Q4_K_M", "Jan-v3-4b-base-instruct-Q4_K_M.gguf", 2720},
    {0, "Q4_K_XL", "Jan-v3-4b-base-instruct-Q4_K_XL.gguf", 3000},
    {0, "Q5_K_M", "Jan-v3-4b-base-instruct-Q5_K_M.gguf", 3160},
    {0, "Q8_0", "Jan-v3-4b-base-instruct-Q8_0.gguf", 4690},
    {1, "Q4_K_M", "Qwen3-4B-Thinking-2507-Q4_K_M.gguf", 2500},
    {1, "Q5_K_M", "Qwen3-4B-Thinking-2507-Q5_K_M.gguf", 3100},
    {1, "Q8_0", "Qwen3-4B-Thinking-2507-Q8_0.gguf", 4700},
    {2, "Q4_K_M", "Qwen3-1.7B-Q4_K_M.gguf", 1100},
    {2, "Q5_K_M", "Qwen3-1.7B-Q5_K_M.gguf", 1400},
    {2, "Q8_0", "Qwen3-1.7B-Q8_0.gguf", 1900},
}};

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The two folders searched for a family: home/jan/models/D, then the macOS Jan folder.
std::vector<fs::path> family_folders(const fs::path& home, std::string_view dest_dir_name) {
  // Both elements are read unchecked, so jan_model_dirs must supply at least two; the first is
  // searched first.
  auto dirs = model_store::jan_model_dirs(home);
  return {dirs[0] / dest_dir_name, dirs[1] / dest_dir_name};
}

}  // namespace

std::span<const CatalogueFamily> catalogue_families() { return kFamilies; }
std::span<const CatalogueRow> catalogue_rows() { return kRows; }

// The view stays valid after return because it points into a string literal.
std::string_view model_host() { return strip_trailing_slashes(QUORBIN_MODEL_HOST); }

std::string family_base_url(const CatalogueFamily& f, std::string_view host) {
  return fmt::format("{}{}/resolve/main", strip_trailing_slashes(host), f.repo_path);
}

std::string catalogue_download_url(const CatalogueRow& row, std::string_view host) {
  return fmt::format("{}/{}?download=true", family_base_url(kFamilies[row.family], host), row.file_name);
}

std::string default_download_url() {
  return fmt::format("{}/{}?download=true", family_base_url(kFamilies[0]), kDefaultModelFile);
}

// The first folder with a large enough file wins; a missing or undersized one does not stop the
// search, so a later folder can still match.
std::optional<std::string> find_model_file(const std::vector<fs::path>& folders, std::string_view file_name) {
  for (const auto& folder : folders) {
    fs::path p = folder / file_name;
    auto size = model_store::file_size(p);
    if (size && *size >= kCataloguePresentBytes) return platform::paths::to_text(p);
  }
  return std::nullopt;
}

platform::Value jan_list_nano_quants() {
  const fs::path home = model_store::home_or_dot();
  platform::Value out = platform::Value::array();
  for (const auto& row : kRows) {
    const auto& fam = kFamilies[row.family];
    auto found = find_model_file(family_folders(home, fam.dest_dir_name), row.file_name);
    platform::SortedJson e = platform::SortedJson::object();
    e["dest_dir_name"] = fam.dest_dir_name;
    e["download_url"] = catalogue_download_url(row);
    e["family"] = fam.family;
    e["family_label"] = fam.family_label;
    e["file_name"] = row.file_name;
    e["is_default"] = row.quant == kDefaultQuant;
    e["path"] = found ? platform::SortedJson(*found) : platform::SortedJson(nullptr);
    e["quant"] = row.quant;
    e["ram_hint"] = fam.ram_hint;
    e["size_mb"] = row.size_mb;
    out.push_back(platform::to_ordered(e));
  }
  return out;
}

// Without a quant, kDefaultQuant is used. The quant is not looked up in kRows, so "Q6_K" would
// find Jan-v3-4b-base-instruct-Q6_K.gguf if present. The size must exceed kModelPresentBytes; an
// equal size does not count.
std::optional<std::string> jan_check_default_model(const std::optional<std::string>& quant) {
  const std::string q = quant.value_or(std::string(kDefaultQuant));
  // A quant can only name a file inside the family folders, never a path elsewhere.
  if (q.find('/') != std::string::npos || q.find('\0') != std::string::npos) return std::nullopt;
  const std::string file_name = fmt::format("Jan-v3-4b-base-instruct-{}.gguf", q);
  for (const auto& folder : family_folders(model_store::home_or_dot(), kFamilies[0].dest_dir_name)) {
    fs::path p = folder / file_name;
    auto size = model_store::file_size(p);
    if (size && *size > kModelPresentBytes) return platform::paths::to_text(p);
  }
  return std::nullopt;
}

}  // namespace jan_llm
