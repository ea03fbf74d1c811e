/*
 * Locates the store folder below the home directory, creating it on demand; the text command
 * builds on the path function, so both report the same errors.
 */
#include "code_files_local/store_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/try.hpp"

namespace code_files_local {
namespace fs = std::filesystem;

std::expected<fs::path, std::string> code_files_dir() {
  auto home = platform::paths::home_dir();
  if (!home) return std::unexpected(std::string("Cannot determine home directory"));
  fs::path dir = *home / ".scrivlo-desktop" / "code-files";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only the error code tells failure: create_directories also returns false, without an error,
  // when another caller made the folder after the stat.
  if (ec) {
    return std::unexpected("Cannot create code-files directory: " + platform::os_error(ec.value()));
  }
  return dir;
}

std::expected<std::string, std::string> get_local_code_files_dir() {
  return platform::paths::to_text(PLATFORM_TRY(code_files_dir()));
}

}  // namespace code_files_local
