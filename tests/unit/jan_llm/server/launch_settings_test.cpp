// Launch settings from the request and the hardware, and the server's argument list.
#include <gtest/gtest.h>

#include "jan_llm/server.hpp"

namespace jan_llm {
namespace {

// Checks how a load request and a machine description become launch settings, and how those
// settings become the server's argument list. The helpers build the inputs: one machine with a
// CUDA backend, one with a CPU backend, and a request that leaves every optional field unset. Each
// settings test then changes one or two fields, so a difference from the automatic values comes
// from that field alone. The argument list tests feed the settings straight on, so a changed
// default shows up there too. The last two tests cover the message built from a server log and the
// decoding of the request from JSON.
HardwareInfo machine(std::string backend, std::uint32_t cores, std::vector<GpuInfo> gpus = {},
                     std::uint64_t ram = 16384) {
  HardwareInfo h;
  h.os = "linux";
  h.arch = "x86_64";
  h.total_ram_mb = ram;
  h.cpu_cores = cores;
  h.gpus = std::move(gpus);
  h.best_backend = std::move(backend);
  return h;
}

// Constant and alive for the whole program, because the argument list cases below keep references
// to these two machines instead of copies.
const HardwareInfo kCuda = machine("llama-server-cuda12", 12, {{"RTX", 12288, "nvidia"}}, 32768);
const HardwareInfo kCpu = machine("llama-server-avx2", 4, {}, 16384);

// Only the path is set. The other five fields start out as empty optionals, which means "choose
// automatically", unlike a field that holds 0.
LoadModelRequest req() { return LoadModelRequest{"/m/model.gguf", {}, {}, {}, {}, {}}; }

TEST(LaunchSettings, AutomaticFromTheMachine) {
  struct Case {
    const char* name;
    HardwareInfo hw;
    LaunchSettings expected;
  };
  // Fields are filled by position, in the order in which LaunchSettings declares them, so
  // reordering that struct silently shifts these values. Batch threads worked out: 12 cores give
  // 24, cut to 16; 4 cores give 8 and stay under the cap.
  const Case cases[] = {
      // Batch threads: twice the cores, capped at 16.
      {"cuda", kCuda, {100, 32768, 12, 16, true, "f16", false, "2048", "1024"}},
      {"cpu", kCpu, {0, 4096, 4, 8, false, "q8_0", true, "512", "256"}},
  };
  for (const auto& c : cases) {
    const auto s = launch_settings(req(), c.hw);
    const auto& e = c.expected;
    EXPECT_EQ(s.gpu_layers, e.gpu_layers) << c.name;
    EXPECT_EQ(s.ctx_size, e.ctx_size) << c.name;
    EXPECT_EQ(s.threads, e.threads) << c.name;
    EXPECT_EQ(s.threads_batch, e.threads_batch) << c.name;
    EXPECT_EQ(s.flash_attn, e.flash_attn) << c.name;
    EXPECT_EQ(s.cache_type, e.cache_type) << c.name;
    EXPECT_EQ(s.cpu_only, e.cpu_only) << c.name;
    EXPECT_EQ(s.batch_size, e.batch_size) << c.name;
    EXPECT_EQ(s.ubatch_size, e.ubatch_size) << c.name;
  }
}

TEST(LaunchSettings, FlashAndCacheFollowTheBackendClass) {
  struct Case {
    const char* backend;
    bool flash;
    const char* cache;
    const char* batch;
  };
  const Case cases[] = {
      {"llama-server-metal", true, "f16", "2048"},
      {"llama-server-cuda12", true, "f16", "2048"},
      {"llama-server-vulkan", false, "q8_0", "2048"},  // GPU layers, yet no flash attention
      {"llama-server-avx2", false, "q8_0", "512"},
  };
  for (const auto& c : cases) {
    // The machine always lists a GPU, even for the avx2 backend, so the table shows that the
    // backend name decides these values and not the presence or the vendor of a GPU.
    auto s = launch_settings(req(), machine(c.backend, 8, {{"g", 8192, "amd"}}));
    EXPECT_EQ(s.flash_attn, c.flash) << c.backend;
    EXPECT_EQ(s.cache_type, c.cache) << c.backend;
    EXPECT_EQ(s.batch_size, c.batch) << c.backend;
  }
}

TEST(LaunchSettings, GpuLayerOverrides) {
  struct Case {
    std::optional<std::int32_t> asked;
    std::int32_t used;
    bool cpu_only;
  };
  // No value and -1 both select the automatic 100 layers. Other negative numbers are passed on as
  // they are, so -2 stays -2, and only 0 turns the launch into a CPU one.
  const Case cases[] = {
      {std::nullopt, 100, false}, {-1, 100, false}, {0, 0, true}, {-2, -2, false}, {33, 33, false}};
  for (const auto& c : cases) {
    auto r = req();
    r.n_gpu_layers = c.asked;
    auto s = launch_settings(r, kCuda);
    // The 999 only labels the case without a value in a failure message; it is not among the
    // numbers asked for.
    EXPECT_EQ(s.gpu_layers, c.used) << c.asked.value_or(999);
    EXPECT_EQ(s.cpu_only, c.cpu_only) << c.asked.value_or(999);
    // The machine is the CUDA one in every case, so the smaller batches come from asking for 0
    // layers and not from the backend.
    EXPECT_EQ(s.batch_size, c.cpu_only ? "512" : "2048");
    EXPECT_EQ(s.ubatch_size, c.cpu_only ? "256" : "1024");
  }
}

TEST(LaunchSettings, ThreadsBelowOneAreAutomaticAndBatchThreadsIgnoreThem) {
  const std::optional<std::int32_t> asked[] = {std::nullopt, 0, -3};
  for (auto a : asked) {
    auto r = req();
    r.threads = a;
    EXPECT_EQ(launch_settings(r, kCuda).threads, 12);
  }
  auto r = req();
  // Batch threads are worked out from the cores even when threads are given: 12 cores still yield
  // 16, where doubling the requested 2 would yield 4. A single core yields 2, with no higher
  // minimum.
  r.threads = 2;
  auto s = launch_settings(r, kCuda);
  EXPECT_EQ(s.threads, 2);
  EXPECT_EQ(s.threads_batch, 16);
  EXPECT_EQ(launch_settings(r, machine("llama-server-avx2", 1)).threads_batch, 2);
}

TEST(LaunchSettings, ContextSizeZeroIsKept) {
  auto r = req();
  // A context size of 0 counts as a given value and replaces the automatic 32768, whereas 0
  // threads falls back to the automatic count.
  r.ctx_size = 0;
  EXPECT_EQ(launch_settings(r, kCuda).ctx_size, 0u);
}

TEST(LaunchSettings, FlashAndCacheOverrides) {
  auto r = req();
  r.flash_attn = false;
  auto s = launch_settings(r, kCuda);
  EXPECT_FALSE(s.flash_attn);
  EXPECT_EQ(s.cache_type, "f16");  // the cache type follows the class, not the flag

  // The same request is reused, so this overwrites the false set above before it meets the CPU
  // machine.
  r.flash_attn = true;
  s = launch_settings(r, kCpu);
  EXPECT_TRUE(s.flash_attn);
  EXPECT_EQ(s.cache_type, "q8_0");

  r.cache_type_k = "";
  EXPECT_EQ(launch_settings(r, kCpu).cache_type, "");
}

std::vector<std::string> head(const std::string& ctx, const std::string& layers, const std::string& threads,
                              const std::string& tb, const std::string& batch, const std::string& ubatch,
                              const std::string& cache) {
  // The lists are compared element by element, so order matters as much as content. The model
  // path, the port and the key are fixed here and must match what the tests pass to server_args.
  return {"--no-webui",
          "--jinja",
          "--model",
          "/m/model.gguf",
          "--port",
          "4321",
          "--host",
          "127.0.0.1",
          "--ctx-size",
          ctx,
          "--n-gpu-layers",
          layers,
          "--threads",
          threads,
          "--threads-batch",
          tb,
          "--batch-size",
          batch,
          "--ubatch-size",
          ubatch,
          "--cont-batching",
          "--defrag-thold",
          "0.1",
          "--cache-type-k",
          cache,
          "--api-key",
          "KEY",
          "--log-disable"};
}

// Flash attention adds the value cache's type and ends the list; --mlock comes either way.
TEST(ServerArgs, TheListWithAndWithoutFlashAttention) {
  struct Case {
    const char* name;
    const HardwareInfo& hw;
    std::vector<std::string> expected;
  };
  // The tail needs its type spelled out, since a lambda's auto parameter cannot deduce a braced
  // list.
  auto with_tail = [](std::vector<std::string> v, std::initializer_list<const char*> tail) {
    for (const char* a : tail) v.push_back(a);
    return v;
  };
  const Case cases[] = {
      {"flash", kCuda,
       with_tail(head("32768", "100", "12", "16", "2048", "1024", "f16"),
                 {"--cache-type-v", "f16", "--mlock", "--flash-attn"})},
      {"no flash", kCpu, with_tail(head("4096", "0", "4", "8", "512", "256", "q8_0"), {"--mlock"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server_args("/m/model.gguf", 4321, launch_settings(req(), c.hw), "KEY"), c.expected) << c.name;
}

TEST(ServerArgs, CacheTypeAppliesToBothCachesAndNegativeLayersKeepTheirSign) {
  auto r = req();
  r.cache_type_k = "q4_0";
  r.n_gpu_layers = -2;
  auto a = server_args("/m/model.gguf", 4321, launch_settings(r, kCuda), "KEY");
  auto at = [&](const std::string& flag) {
    auto it = std::find(a.begin(), a.end(), flag);
    return it == a.end() || it + 1 == a.end() ? std::string("<none>") : *(it + 1);
  };
  EXPECT_EQ(at("--cache-type-k"), "q4_0");
  // This flag is in the list only because the CUDA machine turns flash attention on.
  EXPECT_EQ(at("--cache-type-v"), "q4_0");
  EXPECT_EQ(at("--n-gpu-layers"), "-2");
  EXPECT_EQ(at("--batch-size"), "2048");
}

TEST(EarlyExitDetail, LastFourLinesJoined) {
  struct Case {
    const char* name;
    std::string log;
    std::string detail;
  };
  // Trimming works on the ends of the joined text. Three lines holding nothing, nothing and two
  // spaces join to " |  |   ", and cutting the ends leaves "|  |". A final newline closes the last
  // line and adds no empty one, so six lines give 3 to 6. One invalid byte discards the whole log,
  // readable words included.
  const Case cases[] = {
      {"two lines", "error: bad magic\nfailed to load model\n", "error: bad magic | failed to load model"},
      {"last four of six", "1\n2\n3\n4\n5\n6\n", "3 | 4 | 5 | 6"},
      {"crlf", "a\r\nb\r\n", "a | b"},
      {"no final newline", "a\nb", "a | b"},
      {"empty", "", "Kiểm tra model file có đúng không."},
      {"blank lines still join", "\n\n  \n", "|  |"},
      {"trimmed around", "  x\ny  \n", "x | y"},
      {"inner empty line kept", "a\n\nb\n", "a |  | b"},
      {"invalid utf-8 counts as empty", "bad \xff byte\n", "Kiểm tra model file có đúng không."},
  };
  for (const auto& c : cases) EXPECT_EQ(early_exit_detail(c.log), c.detail) << c.name;
}

TEST(LoadModelRequestDecoding, ObjectAndArrayForms) {
  using platform::decode::from_value;
  // Covers an unknown key, which is ignored, an explicit null, which reads as not given, and a
  // missing cache_type_k, which is no error.
  auto r = from_value<LoadModelRequest>(platform::Value::parse(
      R"({"model_path":"/a.gguf","n_gpu_layers":-2,"ctx_size":0,"threads":null,"flash_attn":true,"extra":1})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->model_path, "/a.gguf");
  EXPECT_EQ(r->n_gpu_layers, -2);
  EXPECT_EQ(r->ctx_size, 0u);
  EXPECT_EQ(r->threads, std::nullopt);
  EXPECT_EQ(r->flash_attn, true);

  // The array form goes by position. Checking the last of the six elements shows that the ones
  // before it were consumed in order.
  auto a = from_value<LoadModelRequest>(platform::Value::parse(R"(["/b.gguf",1,2,3,false,"q4_0"])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->cache_type_k, "q4_0");

  struct Bad {
    const char* json;
    const char* error;
  };
  // Only model_path is required in the object form, while the array form needs all six elements
  // even though five are optional. 3000000000 is refused because an i32 ends at 2147483647.
  const Bad bad[] = {
      {R"({"ctx_size":1})", "missing field `model_path`"},
      {R"({"model_path":"/a","ctx_size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"model_path":"/a","n_gpu_layers":3000000000})",
       "invalid value: integer `3000000000`, expected i32"},
      {R"("x")", "invalid type: string \"x\", expected struct LoadModelRequest"},
      {R"(["/a"])", "invalid length 1, expected struct LoadModelRequest with 6 elements"},
  };
  for (const auto& b : bad) {
    auto e = from_value<LoadModelRequest>(platform::Value::parse(b.json));
    ASSERT_FALSE(e) << b.json;
    EXPECT_EQ(e.error(), b.error) << b.json;
  }
}

}  // namespace
}  // namespace jan_llm
