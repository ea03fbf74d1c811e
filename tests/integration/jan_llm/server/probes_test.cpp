// GPU probes and the re-signing step with stand-in vendor tools on PATH.
#include "engine_fixture.hpp"
#include "jan_llm/hardware.hpp"
#include "jan_llm/resign.hpp"

namespace jan_llm {
namespace {

using namespace engine_test;

// A stand-in that records its arguments, one per line, then runs `body`.
void recording_stub(const std::string& name, const std::string& body) {
  // Runs are appended and closed with a line of three dashes, so a test can tell two runs from one
  // run with more arguments. The path is put between single quotes in the script and so must not
  // contain one.
  auto log = ts::sandbox() / (name + ".calls");
  ts::add_stub(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() +
                         "'\necho --- >> '" + log.string() + "'\n" + body);
}
std::string calls(const std::string& name) {
  // Empty text means the tool never ran, because even a run without arguments leaves its dashes.
  auto p = ts::sandbox() / (name + ".calls");
  return fs::exists(p) ? ts::read_file(p) : "";
}

TEST(GpuProbe, NvidiaSmiOnLinuxAndWindows) {
  recording_stub("nvidia-smi",
                 "printf 'NVIDIA GeForce RTX 3060, 12288\\nTesla T4, [N/A]\\nbroken line\\n'\nexit 4\n");
  // The first line parses fully, "[N/A]" becomes 0 memory, and the line without a comma is
  // dropped.
  const std::vector<GpuInfo> expected = {{"NVIDIA GeForce RTX 3060", 12288, "nvidia"},
                                         {"Tesla T4", 0, "nvidia"}};
  EXPECT_EQ(detect_gpus("linux"), expected);  // the exit status is ignored
  EXPECT_EQ(detect_gpus("windows"), expected);
  EXPECT_EQ(calls("nvidia-smi"),
            "--query-gpu=name,memory.total\n--format=csv,noheader,nounits\n---\n"
            "--query-gpu=name,memory.total\n--format=csv,noheader,nounits\n---\n");
}

TEST(GpuProbe, MissingToolGivesNoGpu) {
  // With only the stub folder on PATH, a real tool on the host cannot answer.
  ts::set_path(ts::stub_bin().string());
  EXPECT_TRUE(detect_gpus("linux").empty());
  auto hw = jan_detect_hardware();
  ASSERT_TRUE(hw);
  EXPECT_TRUE(hw->gpus.empty());
  EXPECT_EQ(hw->best_backend, "llama-server-avx2");
  EXPECT_EQ(hw->backend_label, "CPU (AVX2)");
  EXPECT_EQ(auto_gpu_layers(*hw), 0);
  // The expected size depends on the host: 16384 MB or more gives 4096, while 8192 MB gives 2048.
  EXPECT_EQ(auto_ctx_size(*hw), hw->total_ram_mb >= 16384 ? 4096u : 2048u);
}

TEST(GpuProbe, HungToolIsKilledAndCountsAsMissing) {
  auto pid_file = ts::sandbox() / "hung-probe.pid";
  // A valid GPU line is printed before the hang, so output from a killed tool must be thrown away.
  // The exec keeps the shell's process id for sleep, which makes the recorded id that of the
  // hanging process.
  ts::add_stub("nvidia-smi",
               "#!/bin/sh\necho 'RTX, 8192'\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  EXPECT_TRUE(detect_gpus("linux", std::chrono::milliseconds(500)).empty());
  ASSERT_TRUE(fs::exists(pid_file));
  auto pid = std::stoi(ts::read_file(pid_file));
  // A killed child that nobody has waited for still has its /proc entry, so this needs the probe
  // to be reaped as well as killed.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the hung probe was left running";
}

TEST(GpuProbe, SystemProfilerOnMacos) {
  recording_stub("system_profiler", "printf '      Chipset Model: Apple M3 Pro\\n'\n");
  auto gpus = detect_gpus("macos");
  ASSERT_EQ(gpus.size(), 1u);
  // The tool's line gives no memory figure; the machine's total RAM is reported instead.
  EXPECT_EQ(gpus[0], (GpuInfo{"Apple M3 Pro", get_total_ram_mb(), "apple"}));
  EXPECT_EQ(calls("system_profiler"), "SPDisplaysDataType\n---\n");
}

TEST(GpuProbe, OtherSystemsRunNoProbe) {
  recording_stub("nvidia-smi", "echo 'RTX, 8192'\n");
  EXPECT_TRUE(detect_gpus("freebsd").empty());
  // System names are matched with their case.
  EXPECT_TRUE(detect_gpus("Linux").empty());
  // The stub would have answered, so the empty record shows that no probe was started.
  EXPECT_EQ(calls("nvidia-smi"), "");
}

TEST(Hardware, RecordOfThisMachine) {
  ts::set_path(ts::stub_bin().string());
  auto hw = jan_detect_hardware();
  ASSERT_TRUE(hw);
  // These two values tie the test to Linux on x86_64.
  EXPECT_EQ(hw->os, "linux");
  EXPECT_EQ(hw->arch, "x86_64");
  EXPECT_EQ(hw->total_ram_mb, get_total_ram_mb());
  EXPECT_EQ(hw->cpu_cores, usable_cpu_count());
}

TEST(Hardware, DetectionLogsNothing) {
  LogCapture logs;
  stub_nvidia("NVIDIA RTX A2000, 6144\n");
  ASSERT_TRUE(jan_detect_hardware());
  // The streamed part is evaluated only on failure, when there is a first line to show.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front().message;
}

TEST(Resign, WithoutCodesignTheStepFailsAfterWritingTheEntitlements) {
  LogCapture logs;
  ts::set_path(ts::stub_bin().string());
  recording_stub("otool", "");
  auto r = prepare_llama_server("/opt/jan/llama-server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "codesign failed: No such file or directory (os error 2)");
  EXPECT_EQ(ts::read_file(tmp() / "scrivlo-llama-ents.plist"), entitlements_plist());
  EXPECT_FALSE(logs.find("🔐 Re-signing llama-server with disable-library-validation...").empty());
  // The otool stub was ready to run, so its empty record shows that the step stopped at codesign.
  EXPECT_EQ(calls("otool"), "");
}

TEST(Resign, UnwritableEntitlementsStopTheStep) {
  recording_stub("codesign", "");
  ::setenv("TMPDIR", (ts::sandbox() / "no-such-dir").c_str(), 1);
  auto r = prepare_llama_server("/opt/jan/llama-server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot write entitlements plist: No such file or directory (os error 2)");
  // The entitlements are written before signing, so a failed write must leave codesign unstarted.
  EXPECT_EQ(calls("codesign"), "");
}

TEST(Resign, PlantedLinkIsNotFollowed) {
  recording_stub("codesign", "");
  auto victim = ts::sandbox() / "victim";
  ts::write_file(victim, "keep");
  // The link has the exact name the step writes to; following it would overwrite the file it
  // points to.
  fs::create_symlink(victim, tmp() / "scrivlo-llama-ents.plist");
  auto r = prepare_llama_server("/opt/jan/llama-server");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot write entitlements plist: ")) << r.error();
  EXPECT_EQ(ts::read_file(victim), "keep");
  EXPECT_EQ(calls("codesign"), "");
}

TEST(Resign, FailingCodesignIsOnlyAWarningAndLibrariesAreStillListed) {
  LogCapture logs;
  // The blanks around the message are deliberate: the warning must carry the text trimmed.
  recording_stub("codesign", "echo '  /opt/jan/llama-server: invalid signature  ' >&2\nexit 1\n");
  recording_stub("otool", "printf '/opt/jan/llama-server:\\n\\t/usr/lib/libc++.1.dylib (compat)\\n'\n");
  auto r = prepare_llama_server("/opt/jan/llama-server");
  ASSERT_TRUE(r) << r.error();
  // The lone dash is the signing identity and asks codesign for an ad hoc signature.
  EXPECT_EQ(calls("codesign"), "--force\n--sign\n-\n--entitlements\n" +
                                   (tmp() / "scrivlo-llama-ents.plist").string() +
                                   "\n--options\nruntime\n/opt/jan/llama-server\n---\n");
  EXPECT_EQ(calls("otool"), "-L\n/opt/jan/llama-server\n---\n");
  auto warn = logs.find_line("⚠️  codesign output: ");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, platform::log::Level::Warn);
  EXPECT_EQ(warn->message, "⚠️  codesign output: /opt/jan/llama-server: invalid signature");
}

TEST(Resign, SuccessfulCodesignWithoutOtool) {
  LogCapture logs;
  // The stub still runs with this PATH, since it names /bin/sh in full and uses shell builtins.
  // otool cannot be found, and that must not fail the step.
  ts::set_path(ts::stub_bin().string());
  recording_stub("codesign", "exit 0\n");
  ASSERT_TRUE(prepare_llama_server("/opt/jan/llama-server"));
  EXPECT_FALSE(logs.find("✅ llama-server re-signed — library validation disabled").empty());
}

// The fixed name in the shared temporary folder holds what someone else put there: the step
// fails as for a file it cannot write, leaves that file alone, and never waits on it.
class PlantedEntitlements : public ::testing::TestWithParam<ts::Planted> {};

TEST_P(PlantedEntitlements, FailTheStepAndStayUntouched) {
  recording_stub("codesign", "");
  const auto ents = tmp() / "scrivlo-llama-ents.plist";
  const auto victim = ts::sandbox() / "victim";
  if (!ts::plant(GetParam(), ents, victim)) GTEST_SKIP() << "needs root";
  std::expected<void, std::string> r;
  ASSERT_TRUE(ts::returns_in_time([&] { r = prepare_llama_server("/opt/jan/llama-server"); }, ents))
      << "the step waited on the planted file";
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot write entitlements plist: ")) << r.error();
  EXPECT_EQ(ts::read_file(victim), "keep");
  if (GetParam() == ts::Planted::other_users_file) {
    EXPECT_EQ(ts::read_file(ents), "keep");
  }
  EXPECT_EQ(calls("codesign"), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedEntitlements, ::testing::ValuesIn(ts::kEveryPlanted),
                         [](const auto& info) { return ts::planted_name(info.param); });

}  // namespace
}  // namespace jan_llm
