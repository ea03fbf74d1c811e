#pragma once
// The runtime probe: which of the runner's programs are installed, and their versions.
// Threads: any; each probe is its own process.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/decode.hpp"

namespace code_runner {

struct RuntimeInfo {
  std::string language;
  bool installed = false;
  std::string version;
};

// How long one probe may take before it counts as not installed, so one hung tool cannot
// hold the whole answer.
inline constexpr std::chrono::seconds kProbeLimit{10};

// Starts the program with stdin at its end and both outputs captured; installed when it
// started and ended within the limit, whatever its status. The version is the first line
// of stdout followed directly by stderr, trimmed.
std::pair<bool, std::string> probe(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit = kProbeLimit);

// The first line of a probe's text: up to the first line feed, without a carriage return
// right before it, trimmed of Unicode white space.
std::string first_line(std::string_view text);

// The eight rows in the runner's order (python, javascript, go, c, cpp, java, rust, bash).
std::vector<RuntimeInfo> probe_all();

// The command: the probes in one blocking-pool job; an empty list when the job fails.
std::vector<RuntimeInfo> check_native_runtimes();

}  // namespace code_runner

PLATFORM_RECORD(code_runner::RuntimeInfo, language, installed, version);
