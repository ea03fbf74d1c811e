// Parsing of the probes' outputs and the rules that derive the server defaults.
#include <gtest/gtest.h>
#include <sched.h>

#include "jan_llm/hardware.hpp"

namespace jan_llm {
namespace {

// An empty mb means that no line could be used, which keeps a failed read apart from a total of 0.
struct MeminfoCase {
  const char* name;
  std::string text;
  std::optional<std::uint64_t> mb;
};

TEST(Meminfo, TotalFromTheFirstQualifyingLine) {
  // The file counts in kB and the result is in MB, divided by 1024 and rounded down: 8000000 /
  // 1024 = 7812.5 gives 7812, and 2047 gives 1. A MemTotal line with a bad number does not end the
  // search, so a later good line still counts. The unit after the number is not followed by a
  // final line feed in every case.
  const MeminfoCase cases[] = {
      {"plain kB line", "MemTotal:        8000000 kB\nMemFree: 1 kB\n", 7812},
      {"rounds down", "MemTotal: 2047 kB\n", 1},
      {"crlf line ends", "MemFree: 5 kB\r\nMemTotal:\t16777216 kB\r\n", 16384},
      {"leading plus allowed", "MemTotal: +2048 kB\n", 2},
      {"no MemTotal line", "MemFree: 100 kB\nSwapTotal: 5000 kB\n", std::nullopt},
      {"bad line skipped, later one used", "MemTotal: lots kB\nMemTotal: 4096 kB\n", 4},
      {"minus sign refused", "MemTotal: -4096 kB\n", std::nullopt},
      {"overflow refused", "MemTotal: 99999999999999999999999 kB\n", std::nullopt},
      {"one field only", "MemTotal:\n", std::nullopt},
      {"must begin the line", "  MemTotal: 4096 kB\n", std::nullopt},
      {"no final newline", "MemTotal: 1048576 kB", 1024},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meminfo_total_mb(c.text), c.mb) << c.name;
}

TEST(Meminfo, RealFileGivesAPlausibleTotal) {
  // This machine's /proc/meminfo is readable, so the fallback must not appear by accident.
  auto mb = get_total_ram_mb();
  EXPECT_GT(mb, 0u);
}

TEST(NvidiaSmi, LinesBecomeGpus) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<GpuInfo> gpus;
  };
  // Each line is split at its commas into a name and a memory size, with blanks trimmed from both.
  // A name is required, so a line without one is skipped. A memory size that is not a number keeps
  // the GPU with 0 MB, which puts it below the limits used when a backend is chosen.
  const Case cases[] = {
      {"name, blank, number",
       "NVIDIA GeForce RTX 3060, 12288\n",
       {{"NVIDIA GeForce RTX 3060", 12288, "nvidia"}}},
      {"two GPUs in order", "A, 4000\nB, 8000\n", {{"A", 4000, "nvidia"}, {"B", 8000, "nvidia"}}},
      {"non-numeric memory gives 0", "Tesla T4, [N/A]\n", {{"Tesla T4", 0, "nvidia"}}},
      {"no comma: skipped", "NVIDIA-SMI has failed\n", {}},
      {"empty name: skipped", " , 8192\n", {}},
      {"extra fields ignored", "X, 2048, 99, junk\n", {{"X", 2048, "nvidia"}}},
      {"crlf and padding", "  Y  ,  6144  \r\n", {{"Y", 6144, "nvidia"}}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nvidia_smi(c.out), c.gpus) << c.name;
}

TEST(SystemProfiler, OneEntryFromTheLastChipsetLine) {
  struct Case {
    const char* name;
    std::string out;
    GpuInfo gpu;
  };
  // The vendor is "apple" when the name has "Apple" with a capital A, and only then is the
  // machine's RAM reported as video memory. Other chips become "amd" with 0 MB, whatever their
  // real maker. With no name left after trimming, the general Apple entry is used, so there is a
  // GPU in every case.
  const Case cases[] = {
      {"apple chip reports RAM",
       "Graphics/Displays:\n\n    Apple M2:\n\n      Chipset Model: Apple M2\n",
       {"Apple M2", 16384, "apple"}},
      {"no chipset line", "Graphics/Displays:\n", {"Apple GPU (unified memory)", 16384, "apple"}},
      {"last line wins",
       "Chipset Model: Intel UHD 630\n  Chipset Model: AMD Radeon Pro 5500M\n",
       {"AMD Radeon Pro 5500M", 0, "amd"}},
      {"repeated prefix removed", "Chipset Model:Chipset Model:  Radeon X\n", {"Radeon X", 0, "amd"}},
      {"case-sensitive Apple", "Chipset Model: apple-ish\n", {"apple-ish", 0, "amd"}},
      {"empty name falls back", "Chipset Model:   \n", {"Apple GPU (unified memory)", 16384, "apple"}},
  };
  for (const auto& c : cases) {
    // The second argument is the machine's RAM in MB. It comes back as vram_mb only in the entries
    // marked "apple".
    auto gpus = parse_system_profiler(c.out, 16384);
    ASSERT_EQ(gpus.size(), 1u) << c.name;
    EXPECT_EQ(gpus[0], c.gpu) << c.name;
  }
}

// Makes one GPU per number, all with the same name, as these tests depend only on the memory and
// the vendor.
std::vector<GpuInfo> nv(std::initializer_list<std::uint64_t> vram) {
  std::vector<GpuInfo> out;
  for (auto v : vram) out.push_back({"gpu", v, "nvidia"});
  return out;
}

TEST(ChooseBackend, RulesInOrder) {
  struct Case {
    const char* name;
    std::string os, arch;
    std::vector<GpuInfo> gpus;
    std::string id, label;
  };
  // The macOS rules come first and do not need the GPU list. After them the largest nvidia card
  // decides: from 6144 MB the full label, from 4096 the mid one, both ends included. For other
  // vendors the limit is exclusive, so 2048 MB stays on the CPU and 2049 gives Vulkan. The
  // architecture must match exactly, which is why "aarch64" misses the Metal rule, whereas the
  // nvidia rules still apply to the unknown system name "Linux".
  std::vector<Case> cases = {
      {"apple silicon", "macos", "arm64", {}, "llama-server-metal", "Apple Metal (GPU unified memory)"},
      {"intel mac ignores gpus", "macos", "x86_64", nv({24000}), "llama-server-avx2", "macOS Intel (AVX2)"},
      {"no gpu", "linux", "x86_64", {}, "llama-server-avx2", "CPU (AVX2)"},
      {"12 GB nvidia", "linux", "x86_64", nv({12288}), "llama-server-cuda12", "NVIDIA CUDA (12288 MB VRAM)"},
      {"6144 is the big class", "linux", "x86_64", nv({6144}), "llama-server-cuda12",
       "NVIDIA CUDA (6144 MB VRAM)"},
      {"4096 is mid", "windows", "x86_64", nv({4096}), "llama-server-cuda12",
       "NVIDIA CUDA mid (4096MB VRAM)"},
      {"4095 is CPU", "linux", "x86_64", nv({4095}), "llama-server-avx2", "CPU (AVX2)"},
      {"largest nvidia counts", "linux", "x86_64", nv({4000, 8000}), "llama-server-cuda12",
       "NVIDIA CUDA (8000 MB VRAM)"},
      {"other vendor 2048 is not vulkan",
       "linux",
       "x86_64",
       {{"r", 2048, "amd"}},
       "llama-server-avx2",
       "CPU (AVX2)"},
      {"other vendor 2049 is vulkan",
       "linux",
       "x86_64",
       {{"r", 2049, "amd"}},
       "llama-server-vulkan",
       "Vulkan GPU"},
      {"small nvidia never vulkan", "linux", "x86_64", nv({3000}), "llama-server-avx2", "CPU (AVX2)"},
      {"apple gpu on macos arm64 name mismatch",
       "macos",
       "aarch64",
       {{"Apple M1", 16384, "apple"}},
       "llama-server-vulkan",
       "Vulkan GPU"},
      {"os compared exactly", "Linux", "x86_64", nv({8192}), "llama-server-cuda12",
       "NVIDIA CUDA (8192 MB VRAM)"},
  };
  for (const auto& c : cases) {
    auto [id, label] = choose_backend(c.os, c.arch, c.gpus);
    EXPECT_EQ(id, c.id) << c.name;
    EXPECT_EQ(label, c.label) << c.name;
  }
}

// The backend is set by hand and not derived from the GPUs, so tests can form pairs that
// choose_backend would not give, such as CUDA with no GPU. The label is left for the test that
// needs it.
HardwareInfo hw(std::string backend, std::uint64_t ram, std::vector<GpuInfo> gpus = {}) {
  HardwareInfo h;
  h.os = "linux";
  h.arch = "x86_64";
  h.total_ram_mb = ram;
  h.cpu_cores = 8;
  h.gpus = std::move(gpus);
  h.best_backend = std::move(backend);
  return h;
}

TEST(AutoCtxSize, ByBackendAndRam) {
  struct Case {
    std::string backend;
    std::uint64_t ram;
    std::uint32_t ctx;
  };
  // Most rows come in pairs on both sides of a limit, and each limit includes its own value: Metal
  // with 65536 MB gets 131072, with 65535 it gets 65536. Metal has three limits, CUDA one at
  // 32768, and the CPU backend one at 16384. A RAM of 0 takes the smallest size.
  const Case cases[] = {
      {"llama-server-metal", 65536, 131072}, {"llama-server-metal", 65535, 65536},
      {"llama-server-metal", 32768, 65536},  {"llama-server-metal", 32767, 32768},
      {"llama-server-metal", 16384, 32768},  {"llama-server-metal", 16383, 16384},
      {"llama-server-cuda12", 32768, 32768}, {"llama-server-cuda12", 32767, 16384},
      {"llama-server-vulkan", 16384, 4096},  {"llama-server-avx2", 16384, 4096},
      {"llama-server-avx2", 16383, 2048},    {"llama-server-avx2", 0, 2048},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auto_ctx_size(hw(c.backend, c.ram)), c.ctx) << c.backend << " " << c.ram;
}

TEST(AutoGpuLayers, ByBackendAndLargestVram) {
  struct Case {
    const char* name;
    HardwareInfo h;
    std::int32_t layers;
  };
  // For CUDA the largest card sets the count: 100 from 8192 MB, 80 from 6144, and 60 below that or
  // when no GPU is listed. Every vendor counts here, so the 9000 MB card lifts the mixed case to
  // 100. The other backends have fixed values, and the CPU backend stays at 0 even with a card
  // present.
  const Case cases[] = {
      {"metal", hw("llama-server-metal", 8192), 100},
      {"cuda without gpus", hw("llama-server-cuda12", 8192), 60},
      {"cuda 8192", hw("llama-server-cuda12", 8192, nv({8192})), 100},
      {"cuda 12288", hw("llama-server-cuda12", 8192, nv({12288})), 100},
      {"cuda 6144", hw("llama-server-cuda12", 8192, nv({6144})), 80},
      {"cuda 8191", hw("llama-server-cuda12", 8192, nv({8191})), 80},
      {"cuda 4096", hw("llama-server-cuda12", 8192, nv({4096})), 60},
      {"cuda takes max over every vendor",
       hw("llama-server-cuda12", 8192, {{"n", 4096, "nvidia"}, {"a", 9000, "amd"}}), 100},
      {"vulkan", hw("llama-server-vulkan", 8192), 60},
      {"cpu", hw("llama-server-avx2", 8192, nv({3000})), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_gpu_layers(c.h), c.layers) << c.name;
}

TEST(HardwareJson, KeysInDeclaredOrder) {
  auto h = hw("llama-server-cuda12", 32000, nv({4000}));
  h.backend_label = "NVIDIA CUDA mid (4000MB VRAM)";
  // The raw strings need the J delimiter because the label ends in a bracket followed by a quote,
  // which would close a plain raw string too early.
  EXPECT_EQ(platform::decode::encode(h).dump(),
            R"J({"os":"linux","arch":"x86_64","total_ram_mb":32000,"cpu_cores":8,)J"
            R"J("gpus":[{"name":"gpu","vram_mb":4000,"vendor":"nvidia"}],)J"
            R"J("best_backend":"llama-server-cuda12","backend_label":"NVIDIA CUDA mid (4000MB VRAM)"})J");
}

TEST(CgroupQuota, LimitsRoundDownAndNeverBelowOne) {
  // The limit is quota divided by period, rounded down but at least 1: 250000 / 100000 = 2.5 gives
  // 2, and 50000 / 100000 = 0.5 gives 1. "max" means no limit, and a period of 0 is refused before
  // it can be a divisor.
  EXPECT_EQ(cgroup_v2_cpu_limit("max 100000\n"), std::nullopt);
  EXPECT_EQ(cgroup_v2_cpu_limit("200000 100000\n"), 2u);
  EXPECT_EQ(cgroup_v2_cpu_limit("250000 100000"), 2u);
  EXPECT_EQ(cgroup_v2_cpu_limit("50000 100000"), 1u);
  EXPECT_EQ(cgroup_v2_cpu_limit("garbage"), std::nullopt);
  EXPECT_EQ(cgroup_v2_cpu_limit("100 0"), std::nullopt);
  // In the v1 form the quota and the period come as two texts, and a quota of -1 stands for no
  // limit.
  EXPECT_EQ(cgroup_v1_cpu_limit("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cgroup_v1_cpu_limit("400000\n", "100000\n"), 4u);
}

TEST(CpuCount, FollowsTheAffinityMask) {
  // Keeps the thread's original mask, which serves as the upper bound, as the source of the single
  // CPU and as the value to restore.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_GE(usable_cpu_count(), 1u);
  EXPECT_LE(usable_cpu_count(), static_cast<std::uint32_t>(CPU_COUNT(&all)));

  // Narrow this thread to one CPU: the count must follow.
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU that the thread may use. CPU 0 cannot be assumed, since the test may run
  // under a mask that leaves it out.
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // Does not stop the test on failure, unlike the checks around it, so the mask is still restored
  // below.
  EXPECT_EQ(usable_cpu_count(), 1u);
  // The narrowed mask would otherwise stay on this thread and limit the tests that run after this
  // one to a single CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

}  // namespace
}  // namespace jan_llm
