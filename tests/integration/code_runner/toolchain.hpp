#pragma once
// The sandbox moves HOME; rustup's proxies look for their toolchains below the real home
// unless RUSTUP_HOME says where, so tests point it (and CARGO_HOME) at the user's own.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace code_runner_test {

inline void keep_real_toolchain_homes() {
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir) return;
  const std::filesystem::path home = pw->pw_dir;
  if (!std::getenv("RUSTUP_HOME") && std::filesystem::exists(home / ".rustup"))
    ::setenv("RUSTUP_HOME", (home / ".rustup").c_str(), 1);
  if (!std::getenv("CARGO_HOME") && std::filesystem::exists(home / ".cargo"))
    ::setenv("CARGO_HOME", (home / ".cargo").c_str(), 1);
}

// Programs run under the guard built beside the host; the test programs are elsewhere.
inline void use_built_guard() {
#ifdef QUORBIN_RUN_GUARD_PATH
  ::setenv("QUORBIN_RUN_GUARD", QUORBIN_RUN_GUARD_PATH, 1);
#endif
}

}  // namespace code_runner_test
