#pragma once
// Runs a check without the power to ignore file permissions. As root (CI runs as root) it
// forks and the child becomes `nobody`, so "permission denied" paths are exercised anyway.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace jan_fs_fixtures {

// The string that `check` returns, computed by an unprivileged process; none when the
// child could not be set up. Folders from the sandbox down to `inside` become traversable.
std::optional<std::string> run_unprivileged(const std::filesystem::path& inside,
                                            const std::function<std::string()>& check);

}  // namespace jan_fs_fixtures
