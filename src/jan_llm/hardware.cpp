/*
 * Probes the machine and turns the findings into a backend choice and default engine settings. The
 * detection at the end of the file gathers build constants, RAM, CPU count and the GPU list, then
 * lets the backend choice weigh OS, architecture and GPUs. The parsers take text and do no I/O, so
 * the readers around them decide what a missing file or tool means. The context size and GPU layer
 * defaults recognise a backend by a substring of its id ("metal", "cuda", "vulkan"), so ids and
 * substrings must change together.
 */
#include "jan_llm/hardware.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace jan_llm {
namespace {

// Lines end at "\n"; one "\r" before it is dropped; a final newline starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest. The views point into the
    // caller's text, which must outlive them.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Fields separated by runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> fields;
  std::u32string cur;
  // Works on code points rather than bytes, so a white space character of several bytes separates
  // fields too.
  for (char32_t c : platform::text::to_u32(s)) {
    if (platform::text::is_white_space(c)) {
      if (!cur.empty()) fields.push_back(platform::text::from_u32(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) fields.push_back(platform::text::from_u32(cur));
  return fields;
}

// Unsigned decimal: digits only, one leading "+" allowed, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as v * 10 + d fits only while v <= (UINT64_MAX - d) / 10. For
    // "18446744073709551616" the last digit 6 meets v = 1844674407370955161 while the limit is
    // 1844674407370955160, so the answer is none.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> read_text_file(const char* path) {
  auto text = platform::paths::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Output of a probe tool, or none when it could not start or did not end in time.
std::optional<std::string> run_probe(const std::string& program, std::vector<std::string> args,
                                     std::chrono::milliseconds timeout) {
  platform::process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  auto out = platform::process::run(std::move(cmd), timeout);
  // The exit code is not looked at: a tool that ran but reported failure still hands over its
  // output, and the parsers skip the lines they cannot use.
  if (!out || !out->status) return std::nullopt;
  return platform::text::lossy_utf8(out->out);
}

}  // namespace

std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) && defined(__APPLE__)
  // "arm64" is kept for Apple because choose_backend matches that spelling for Metal; other 64-bit
  // ARM builds go by "aarch64".
  return "arm64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::optional<std::uint64_t> parse_meminfo_total_mb(std::string_view meminfo) {
  for (auto line : split_lines(meminfo)) {
    if (!line.starts_with("MemTotal:")) continue;
    auto fields = split_white_space(line);
    if (fields.size() < 2) continue;
    // The file counts in kB and the division rounds down: "MemTotal: 16303428 kB" gives 15921. A
    // line whose number does not parse leaves the search running.
    if (auto kb = parse_u64(fields[1])) return *kb / 1024;
  }
  return std::nullopt;
}

std::uint64_t get_total_ram_mb() {
  auto text = read_text_file("/proc/meminfo");
  // Text that is not valid UTF-8 counts as unreadable, so the parser gets well-formed input only.
  if (!text || !platform::text::is_valid_utf8(*text)) return 8192;
  return parse_meminfo_total_mb(*text).value_or(8192);
}

// Reads one GPU per line as "name, MB": "RTX 3060, 12288" gives 12288. A line without a comma,
// such as a message from the tool, is skipped. Memory that is not a plain number keeps the GPU
// with 0, which is too little for choose_backend to pick CUDA.
std::vector<GpuInfo> parse_nvidia_smi(std::string_view out) {
  std::vector<GpuInfo> gpus;
  for (auto line : split_lines(out)) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
      auto comma = line.find(',', start);
      fields.push_back(
          line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (fields.size() < 2) continue;
    std::string name(platform::text::trim(fields[0]));
    std::uint64_t vram = parse_u64(platform::text::trim(fields[1])).value_or(0);
    if (!name.empty()) gpus.push_back({std::move(name), vram, "nvidia"});
  }
  return gpus;
}

std::vector<GpuInfo> parse_system_profiler(std::string_view out, std::uint64_t total_ram_mb) {
  static constexpr std::string_view kChipset = "Chipset Model:";
  std::string chipset;
  for (auto line : split_lines(out)) {
    auto t = platform::text::trim(line);
    if (!t.starts_with(kChipset)) continue;
    while (t.starts_with(kChipset)) t.remove_prefix(kChipset.size());
    chipset = std::string(platform::text::trim(t));
  }
  // An empty name means that no line matched or that the value was blank; both are reported like
  // an Apple chip. Any other name becomes "amd" with 0, meaning unknown memory.
  if (chipset.empty() || chipset.find("Apple") != std::string::npos) {
    return {{chipset.empty() ? "Apple GPU (unified memory)" : chipset, total_ram_mb, "apple"}};
  }
  return {{chipset, 0, "amd"}};
}

std::vector<GpuInfo> detect_gpus(std::string_view os, std::chrono::milliseconds probe_timeout) {
  if (os == "linux" || os == "windows") {
    // The format options matter to the parser: a header would be read as a GPU, and a unit after
    // the number would make parse_u64 reject it and leave 0.
    auto out = run_probe("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
                         probe_timeout);
    if (!out) return {};
    return parse_nvidia_smi(*out);
  }
  if (os == "macos") {
    auto out = run_probe("system_profiler", {"SPDisplaysDataType"}, probe_timeout);
    if (!out) return {};
    return parse_system_profiler(*out, get_total_ram_mb());
  }
  return {};
}

std::pair<std::string, std::string> choose_backend(std::string_view os, std::string_view arch,
                                                   const std::vector<GpuInfo>& gpus) {
  // On these two macOS builds the architecture alone decides; the GPU list is not consulted.
  if (os == "macos" && arch == "arm64") return {"llama-server-metal", "Apple Metal (GPU unified memory)"};
  if (os == "macos" && arch == "x86_64") return {"llama-server-avx2", "macOS Intel (AVX2)"};
  // The largest NVIDIA card decides and memory is not added up: two cards of 4096 MB count as 4096
  // and get the mid label.
  std::uint64_t v = 0;
  for (const auto& g : gpus)
    if (g.vendor == "nvidia") v = std::max(v, g.vram_mb);
  if (v >= 6144) return {"llama-server-cuda12", fmt::format("NVIDIA CUDA ({} MB VRAM)", v)};
  // Same backend id as the tier above; only the label differs. An NVIDIA card with less than 4096
  // MB falls through and ends on the CPU backend unless another vendor's GPU qualifies below.
  if (v >= 4096) return {"llama-server-cuda12", fmt::format("NVIDIA CUDA mid ({}MB VRAM)", v)};
  for (const auto& g : gpus)
    if (g.vendor != "nvidia" && g.vram_mb > 2048) return {"llama-server-vulkan", "Vulkan GPU"};
  return {"llama-server-avx2", "CPU (AVX2)"};
}

// Tiers run from the largest down, so the first match wins. With 32768 MB of RAM, Metal gets
// 65536, CUDA 32768 and the other backends 4096. The CUDA tier also goes by system RAM, not by
// VRAM.
std::uint32_t auto_ctx_size(const HardwareInfo& hw) {
  const auto ram = hw.total_ram_mb;
  if (hw.best_backend.find("metal") != std::string::npos) {
    if (ram >= 65536) return 131072;
    if (ram >= 32768) return 65536;
    if (ram >= 16384) return 32768;
    return 16384;
  }
  if (hw.best_backend.find("cuda") != std::string::npos) return ram >= 32768 ? 32768 : 16384;
  return ram >= 16384 ? 4096 : 2048;
}

std::int32_t auto_gpu_layers(const HardwareInfo& hw) {
  if (hw.best_backend.find("metal") != std::string::npos) return 100;
  if (hw.best_backend.find("cuda") != std::string::npos) {
    // An empty list gets the same 60 as the lowest tier. Otherwise the largest card counts: 8192
    // MB gives 100, 6144 gives 80 and 4096 gives 60.
    if (hw.gpus.empty()) return 60;
    // Over every GPU, whatever its vendor (the backend choice looks at NVIDIA only).
    std::uint64_t m = 0;
    for (const auto& g : hw.gpus) m = std::max(m, g.vram_mb);
    if (m >= 8192) return 100;
    if (m >= 6144) return 80;
    return 60;
  }
  if (hw.best_backend.find("vulkan") != std::string::npos) return 60;
  return 0;
}

std::optional<std::uint32_t> cgroup_v2_cpu_limit(std::string_view cpu_max) {
  auto fields = split_white_space(cpu_max);
  if (fields.size() < 2 || fields[0] == "max") return std::nullopt;
  auto quota = parse_u64(fields[0]);
  auto period = parse_u64(fields[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  // "200000 100000" gives 2 and "150000 100000" gives 1. "50000 100000" divides to 0 and is raised
  // to 1, since a limit of zero CPUs would be meaningless.
  auto n = std::max<std::uint64_t>(1, *quota / *period);
  // Clamped before the cast, because a quotient of 2^32 would otherwise wrap to 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

std::optional<std::uint32_t> cgroup_v1_cpu_limit(std::string_view quota_us, std::string_view period_us) {
  auto q = std::string(platform::text::trim(quota_us));
  if (q.empty() || q.front() == '-') return std::nullopt;
  // Joined into the v2 layout so that both versions share the same parsing, rounding and
  // zero-period check.
  return cgroup_v2_cpu_limit(q + " " + std::string(platform::text::trim(period_us)));
}

namespace {

// The tightest quota on the way from the process's cgroup up to the root.
std::optional<std::uint32_t> cgroup_cpu_limit() {
  // A quota on a parent group also binds its children, so each level is read and the smallest
  // limit kept. A level without a readable or limited quota does not stop the climb.
  auto self = read_text_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::optional<std::uint32_t> best;
  auto take = [&](std::optional<std::uint32_t> n) {
    if (n && (!best || *n < *best)) best = n;
  };
  for (auto line : split_lines(*self)) {
    // "hierarchy-id:controllers:path"
    auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    auto controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path(line.substr(c2 + 1));
    // The v2 hierarchy is listed as "0::/path", with id 0 and no controllers.
    bool v2 = line.substr(0, c1) == "0" && controllers.empty();
    bool v1cpu = false;
    // Names are compared whole, so "cpu,cpuacct" matches while "cpuset" or "cpuacct" alone does
    // not.
    for (std::size_t s = 0; s <= controllers.size();) {
      auto e = controllers.find(',', s);
      if (controllers.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s) == "cpu")
        v1cpu = true;
      if (e == std::string_view::npos) break;
      s = e + 1;
    }
    if (!v2 && !v1cpu) continue;
    while (true) {
      if (v2) {
        if (auto t = read_text_file(("/sys/fs/cgroup" + path + "/cpu.max").c_str()))
          take(cgroup_v2_cpu_limit(*t));
      } else {
        // The controller may be mounted under either name. Reading the same group through both
        // does no harm, since only the minimum is kept.
        for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
          auto q = read_text_file((std::string(base) + path + "/cpu.cfs_quota_us").c_str());
          auto p = read_text_file((std::string(base) + path + "/cpu.cfs_period_us").c_str());
          if (q && p) take(cgroup_v1_cpu_limit(*q, *p));
        }
      }
      // Tested after the read, so the root level is looked at as well before the loop ends.
      if (path.empty() || path == "/") break;
      auto slash = path.rfind('/');
      // "/a/b" becomes "/a", then "/". A path without any slash also turns into "/", which
      // guarantees that the loop ends.
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return best;
}

}  // namespace

std::uint32_t usable_cpu_count() {
  std::uint32_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails with EINVAL when the kernel's CPU mask is larger than cpu_set_t; n then stays 0
  // and the count of online CPUs is used instead.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::uint32_t>(CPU_COUNT(&set));
  if (n == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<std::uint32_t>(online) : 1;
  }
  // The quota can only lower the count: 16 CPUs in the mask with "200000 100000" give 2.
  if (auto limit = cgroup_cpu_limit()) n = std::min(n, *limit);
  return std::max<std::uint32_t>(n, 1);
}

std::expected<HardwareInfo, std::string> jan_detect_hardware() {
  HardwareInfo hw;
  hw.os = std::string(build_os());
  hw.arch = std::string(build_arch());
  hw.total_ram_mb = get_total_ram_mb();
  hw.cpu_cores = usable_cpu_count();
  // Uses the default timeout, so a hanging vendor tool can hold the caller here for about ten
  // seconds.
  hw.gpus = detect_gpus(hw.os);
  auto [id, label] = choose_backend(hw.os, hw.arch, hw.gpus);
  hw.best_backend = std::move(id);
  hw.backend_label = std::move(label);
  return hw;
}

}  // namespace jan_llm
