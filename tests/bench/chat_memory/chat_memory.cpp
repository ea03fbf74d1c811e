// The host's memory over many streamed chats: the real host in a WebKitGTK window under Xvfb
// runs chats of small pieces against the stand-in model server, a number at a time, and reads
// its own RssAnon (through jan_read_file on its /proc status) once idle after the first chats
// and once idle after all of them. The figure is the second over the first. A report, never a
// test: nothing here fails on a figure.
//
//   quorbin-chat-memory [--chats N] [--pieces N] [--in-flight N] [--first N] [--idle-ms N]
//                       [--host PROGRAM]
// --host starts another program in the host's place (a wrapper under heaptrack, say); the
// readings are then of that program's process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/host_bench.hpp"
#include "e2e/harness/harness.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Options {
  int chats = 10000;
  int pieces = 20;
  int in_flight = 16;
  int first = 500;
  // How long the host is left alone before a reading: past the pools' idle time-out (10 s),
  // so that threads started for the burst have ended and what is left is what stays.
  int idle_ms = 12000;
  std::string host;
};

std::string page_body(const Options& o, const fs::path& status_link) {
  return "const N = " + std::to_string(o.chats) + ", FIRST = " + std::to_string(o.first) +
         ", IN_FLIGHT = " + std::to_string(o.in_flight) + ", IDLE = " + std::to_string(o.idle_ms) + R"(;
    const status = async () => {
      const text = await window.__QUORBIN__.invoke('jan_read_file', { filePath: )" +
         e2e::js_quote(status_link.string()) + R"( });
      return { anon: Number(/RssAnon:\s*(\d+)/.exec(text)[1]) / 1024, threads: Number(/Threads:\s*(\d+)/.exec(text)[1]) };
    };
    const idle = (ms) => new Promise(r => setTimeout(r, ms));
    let messages = 0, failed = 0, started = 0;
    const chat = async () => {
      const channel = new window.__QUORBIN__.Channel(() => { ++messages; });
      try {
        await window.__QUORBIN__.invoke('jan_stream_chat', { channel, messages: [{ role: 'user', content: 'hi' }] });
      } catch (e) {
        ++failed;
      }
    };
    const run = async (upto) => {
      await Promise.all(Array.from({ length: IN_FLIGHT }, async () => {
        while (started < upto) { ++started; await chat(); }
      }));
    };
    const start = await status();
    await run(FIRST);
    await idle(IDLE);
    const first = await status();
    const t = performance.now();
    await run(N);
    const ms = performance.now() - t;
    const busy = await status();
    await idle(2000);
    const soon = await status();
    await idle(IDLE - 2000);
    const settled = await status();
    return { start, first, busy, soon, settled, ms, messages, failed };)";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--host") o.host = argv[i + 1];
    const int v = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--chats") o.chats = v;
    if (a == "--pieces") o.pieces = v;
    if (a == "--in-flight") o.in_flight = v;
    if (a == "--first") o.first = v;
    if (a == "--idle-ms") o.idle_ms = std::max(v, 2000);
  }
  o.first = std::min(o.first, o.chats);
  try {
    host_bench::Sandbox box;
    e2e::Xvfb xvfb;
    host_bench::set_window_env(xvfb.display());
    const fs::path work = box.base / "work";
    const fs::path control = work / "fake-control.json";
    host_bench::write_text(control, host_bench::chat_control(o.pieces).dump());
    host_bench::install_fake_llama(QUORBIN_FAKE_LLAMA, box.base / "bin");
    const fs::path model = work / "models" / "chat-model.gguf";
    const fs::path status_link = work / "host-status.txt";

    e2e::PageServer front;
    front.page("/", e2e::steps_page({
                        e2e::Step::call("load", "jan_load_model",
                                        "{request: {model_path: " + e2e::js_quote(model.string()) + "}}"),
                        e2e::Step::script("chats", page_body(o, status_link)),
                        e2e::Step::call("unload", "jan_unload_model"),
                    }));
    std::printf("%d chats of %d pieces, %d in flight; readings after %d chats and at the end, %d ms idle\n",
                o.chats, o.pieces, o.in_flight, o.first, o.idle_ms);
    std::fflush(stdout);
    auto host =
        e2e::Host::start({.frontend_url = front.url("/"),
                          .env = {{"FAKE_LLAMA_CONTROL", control.string()}, {"PATH", std::getenv("PATH")}},
                          .binary = o.host});
    fs::create_symlink("/proc/" + std::to_string(host->pid()) + "/status", status_link);
    if (!host->wait_for_log("[JS] E2E done", 60min)) {
      std::fprintf(stderr, "the page did not finish:\n%s\n", host->stderr_text().c_str());
      return 0;
    }
    const auto r = host->result("chats");
    if (!r || !r->starts_with("ok ")) {
      std::fprintf(stderr, "chats: %s\n", r.value_or("<no result>").c_str());
      return 0;
    }
    const json v = json::parse(r->substr(3));
    const auto anon = [&](const char* when) { return v[when]["anon"].get<double>(); };
    const auto threads = [&](const char* when) { return v[when]["threads"].get<int>(); };
    std::printf("chats: %.0f ms, %.0f channel messages, %d failed\n", v["ms"].get<double>(),
                v["messages"].get<double>(), v["failed"].get<int>());
    std::printf(
        "host RssAnon (threads): %.1f MiB (%d) at the start, %.1f (%d) after %d chats and %d ms idle, "
        "%.1f (%d) at the end, busy, %.1f (%d) 2 s later, %.1f (%d) %d ms later\n",
        anon("start"), threads("start"), anon("first"), threads("first"), o.first, o.idle_ms, anon("busy"),
        threads("busy"), anon("soon"), threads("soon"), anon("settled"), threads("settled"), o.idle_ms);
    std::printf("host RssAnon once idle after %d chats against after the first %d: %.2f (goal <= 1.10)\n",
                o.chats, o.first, anon("settled") / anon("first"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chat memory benchmark stopped: %s\n", e.what());
  }
  return 0;
}
