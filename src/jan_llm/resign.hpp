#pragma once
// Readying llama-server for macOS's hardened run time before each start: an entitlements
// file, an ad hoc re-signing of the executable and of the libraries it links from
// /usr/local/ and /opt/homebrew/. Where `codesign` is missing (Linux) it ends with an
// error text that the launch only logs.
// Threads: any; the load runs it under its serial lock.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace jan_llm {

inline constexpr std::string_view kEntitlementsFileName = "scrivlo-llama-ents.plist";
// The 392-byte property list, 12 lines, no final newline.
std::string_view entitlements_plist();
std::filesystem::path entitlements_path();

// Libraries named by an `otool -L` output that qualify for re-signing by their path: the
// first field of a line, under /usr/local/ or /opt/homebrew/, ending in ".dylib".
std::vector<std::string> otool_library_candidates(std::string_view otool_output);
// Those of them that exist now.
std::vector<std::string> libraries_to_sign(std::string_view otool_output);

std::expected<void, std::string> prepare_llama_server(const std::string& exe_path);

}  // namespace jan_llm
