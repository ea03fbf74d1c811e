#pragma once
// The engine's picture of the machine: OS and architecture of the build, RAM, usable
// CPUs and the GPUs a vendor tool reports, and the defaults derived from them.
// Threads: any; every call probes afresh.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/decode.hpp"

namespace jan_llm {

struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;  // 0 when unknown; the total RAM for an Apple GPU
  std::string vendor;         // "nvidia", "apple" or "amd"
  bool operator==(const GpuInfo&) const = default;
};

struct HardwareInfo {
  std::string os;    // "linux", "macos", "windows"
  std::string arch;  // "x86_64", "aarch64", "arm64"
  std::uint64_t total_ram_mb = 0;
  std::uint32_t cpu_cores = 0;
  std::vector<GpuInfo> gpus;
  std::string best_backend;
  std::string backend_label;
};

// Names of this build.
std::string_view build_os();
std::string_view build_arch();

// MB of RAM from /proc/meminfo text; none when no "MemTotal:" line qualifies.
std::optional<std::uint64_t> parse_meminfo_total_mb(std::string_view meminfo);
// /proc/meminfo read now; 8192 when it cannot be read or holds no usable line.
std::uint64_t get_total_ram_mb();

// Parsing of the probes' outputs (already converted to UTF-8).
std::vector<GpuInfo> parse_nvidia_smi(std::string_view out);
// Exactly one entry: the last "Chipset Model:" wins; Apple (or unnamed) chips report
// `total_ram_mb` as their memory.
std::vector<GpuInfo> parse_system_profiler(std::string_view out, std::uint64_t total_ram_mb);

// A vendor tool that does not end within this time is killed and counts as not started.
inline constexpr std::chrono::seconds kGpuProbeTimeout{10};
// Runs the probe of the OS name; a tool that is missing, fails to start or hangs gives
// an empty list.
std::vector<GpuInfo> detect_gpus(std::string_view os,
                                 std::chrono::milliseconds probe_timeout = kGpuProbeTimeout);

// (backend class id, label).
std::pair<std::string, std::string> choose_backend(std::string_view os, std::string_view arch,
                                                   const std::vector<GpuInfo>& gpus);
std::uint32_t auto_ctx_size(const HardwareInfo& hw);
std::int32_t auto_gpu_layers(const HardwareInfo& hw);

// Usable logical CPUs: the affinity mask, lowered by a cgroup CPU quota; at least 1.
std::uint32_t usable_cpu_count();
// CPUs allowed by a cgroup v2 "cpu.max" text ("max 100000" / "200000 100000"); none when
// unlimited or unreadable. Rounded down, at least 1.
std::optional<std::uint32_t> cgroup_v2_cpu_limit(std::string_view cpu_max);
// The same from cgroup v1 quota and period values (quota -1: unlimited).
std::optional<std::uint32_t> cgroup_v1_cpu_limit(std::string_view quota_us, std::string_view period_us);

// The whole detection. Never fails in practice; the error side is kept for callers.
std::expected<HardwareInfo, std::string> jan_detect_hardware();

}  // namespace jan_llm

PLATFORM_RECORD(jan_llm::GpuInfo, name, vram_mb, vendor);
PLATFORM_RECORD(jan_llm::HardwareInfo, os, arch, total_ram_mb, cpu_cores, gpus, best_backend, backend_label);
