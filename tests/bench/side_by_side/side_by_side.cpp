// The host against its floors, side by side in one run: each pair runs the real host in a
// WebKitGTK window under Xvfb (the page times every command as it sees it), then the peers on
// the same inputs: a minimal WebKitGTK bridge (once with its handler in the page's world, once
// in an isolated world behind a relay, as the host's is), `curl -N` on the same stand-in model
// server, `find` with the listing's rules, `curl -o` + `sync`, `pdftotext`. Medians of the
// pairs and their ratios are printed. A report, never a test: nothing here fails on a figure.
//
//   quorbin-side-by-side [--pairs N] [--download-mb N] [--files N] [--base64-mb N]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_bench.hpp"
#include "e2e/harness/harness.hpp"
#include "integration/jan_fs/doc_fixtures.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using host_bench::chat_control;
using host_bench::write_text;

// The defaults of a run. The four flags of main set pairs, download_mb, files and base64_mb;
// deltas and pdf_pages have no flag and keep these values.
struct Options {
  int pairs = 5;
  std::uint64_t download_mb = 1024;
  int files = 100000;
  std::uint64_t base64_mb = 256;
  int deltas = 10000;
  int pdf_pages = 100;
};

// The steady clock never steps back, so a change of the system time during a run cannot bend a
// figure.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A loopback server that sends a body of `size` bytes from one buffer, HEAD included, one
// connection at a time: the same source for the host and for curl.
class BodyServer {
 public:
  // The listener is open before the thread starts, so url() holds a usable port as soon as the
  // constructor returns. The thread is started in the body, after every member is initialised,
  // because loop() reads them at once.
  explicit BodyServer(std::uint64_t size) : size_(size), block_(1 << 20, 'q') {
    const auto listener = testing_support::listen_on_loopback(16);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag lets loop() end, the join waits for it, and the descriptor is
  // closed after that, so the thread never polls a closed or reused number.
  ~BodyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.gguf"; }

 private:
  // send may take fewer bytes than offered, so the rest is offered again until nothing is left.
  // MSG_NOSIGNAL turns a peer that has gone into a false result here; without it SIGPIPE would end
  // the whole benchmark.
  static bool send_all(int c, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit is what lets an idle server notice stop_; a plain blocking accept would
      // keep the destructor's join waiting for a client that never comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      // Close-on-exec keeps the connection out of programs this process starts meanwhile. A child
      // holding a copy would keep the connection open after the close below.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    // The request head may arrive in several pieces, so reading goes on until the blank line that
    // ends it. A peer that closes earlier gets no answer.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // Content-Length tells the client when the body is complete, and "Connection: close" announces
    // that a connection carries one request, which is all that serve() reads from it.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
    // HEAD gets the same head as GET, with the full length but no body, so a client that asks for
    // the size first sees the real one.
    if (!send_all(c, head.data(), head.size()) || in.starts_with("HEAD ")) return;
    for (std::uint64_t left = size_; left > 0;) {
      // The last piece may be shorter than the block. A size of 2.5 MiB goes out as 1 MiB, 1 MiB
      // and 0.5 MiB; a size of 0 sends no body at all.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_.size()));
      if (!send_all(c, block_.data(), n)) return;
      left -= n;
    }
  }
  std::uint64_t size_;
  std::string block_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A folder of `files` empty files four levels deep: a little over half with a listed
// extension, plus a hidden folder the listing never enters.
int make_tree(const fs::path& root, int files) {
  // Ten of these 19 are listed extensions once case is ignored: pdf, md, txt, json, csv, TXT,
  // yaml, docx, yml and DOC. Changing the table means checking the test further down that counts
  // them.
  static const char* kExts[] = {"pdf",  "md", "txt", "json", "csv", "png", "o",    "TXT", "yaml", "js",
                                "docx", "h",  "cpp", "yml",  "jpg", "DOC", "html", "css", "py"};
  constexpr int kFan = 10;
  // The 10 x 10 x 10 leaf folders share the files by whole division: 100000 gives 100 in each
  // leaf, 1500 gives 1 in each and so 1000 files. A leaf never gets fewer than one.
  const int per_leaf = std::max(1, files / (kFan * kFan * kFan));
  int listed = 0, made = 0;
  for (int a = 0; a < kFan; ++a)
    for (int b = 0; b < kFan; ++b)
      for (int c = 0; c < kFan; ++c) {
        const fs::path leaf =
            root / ("dir" + std::to_string(a)) / ("Sub" + std::to_string(b)) / ("part" + std::to_string(c));
        fs::create_directories(leaf);
        for (int i = 0; i < per_leaf; ++i, ++made) {
          // Within a leaf both made and i grow by one, so the index moves by 8 modulo 19. As 19 is
          // prime, a leaf of 19 files or more holds every extension.
          const std::string ext = kExts[(made * 7 + i) % std::size(kExts)];
          std::ofstream(leaf / ("Note " + std::to_string(made) + "." + ext));
          std::string lower = ext;
          // Lowering the case makes TXT and DOC count as listed. The cast to unsigned char is
          // needed because tolower is undefined for negative values.
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (lower == "pdf" || lower == "md" || lower == "txt" || lower == "json" || lower == "csv" ||
              lower == "yaml" || lower == "docx" || lower == "yml" || lower == "doc")
            ++listed;
        }
      }
  // These 100 files have a listed extension and lie within the depth the listing reaches, so a
  // listing that entered the hidden folder would show it by a count 100 above the returned one.
  fs::create_directories(root / ".git" / "objects");
  for (int i = 0; i < 100; ++i) std::ofstream(root / ".git" / "objects" / ("o" + std::to_string(i) + ".txt"));
  return listed;
}

// Runs a program to its end; the wall time in ms, or none when it failed.
std::optional<double> timed(const std::string& program, std::vector<std::string> args,
                            std::string* out_text = nullptr) {
  platform::process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  // With no input to wait for, a program that reads its standard input meets the end at once
  // instead of hanging the run.
  cmd.in = platform::process::Stdio::null();
  cmd.out = platform::process::Stdio::pipe();
  cmd.err = platform::process::Stdio::pipe();
  // The clock starts before the spawn, so a peer's figure includes the start of its process, and
  // for a bash peer that of the shell and what it runs.
  const auto t0 = Clock::now();
  auto child = platform::process::spawn(cmd);
  if (!child) return std::nullopt;
  auto out = child->communicate(std::chrono::minutes(5), std::size_t{1} << 26);
  const double ms = ms_since(t0);
  // A child without an exit status counts as failed, like one with a non-zero status. The caller
  // then leaves the key out of its sample, so a failed run never enters a median as a time.
  if (!out.status || !out.status->success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), out.err.substr(0, 500).c_str());
    return std::nullopt;
  }
  // The text is handed over on success alone; after a failure the caller's string is as it was.
  if (out_text) *out_text = std::move(out.out);
  return ms;
}

// The page's measure of a bridge: warm-up, then sequential calls, then 2000 at once.
const char* kMeasureBridge = R"(
async function measureBridge(call) {
  for (let i = 0; i < 200; ++i) await call();
  const seqN = 1000;
  let t = performance.now();
  for (let i = 0; i < seqN; ++i) await call();
  const seq = (performance.now() - t) * 1000 / seqN;
  const conc = [];
  for (let r = 0; r < 3; ++r) {
    t = performance.now();
    await Promise.all(Array.from({ length: 2000 }, () => call()));
    conc.push((performance.now() - t) * 1000 / 2000);
  }
  conc.sort((a, b) => a - b);
  return { seq_us: seq, concurrent_us: conc[1] };
}
)";

// Each measured call includes one JSON.parse of the reply, as the page needs the value and not its
// text. The final "report" message makes the bridge print the figures and quit, which ends the
// wait in timed(). An error is reported the same way, as an object without the figures.
std::string minimal_page() {
  return std::string(
             "<!doctype html><html><head><meta "
             "charset=\"utf-8\"><title>minimal</title></head><body><script>") +
         kMeasureBridge + R"(
(async function () {
  const post = (m) => window.webkit.messageHandlers.bench.postMessage(m);
  let r;
  try {
    r = await measureBridge(async () => JSON.parse(await post('call get_app_build_info')));
  } catch (e) {
    r = { error: String(e) };
  }
  await post('report ' + JSON.stringify(r));
})();
</script></body></html>)";
}

// The same measure through the minimal bridge's isolated world: the page half talks to the
// relay through CustomEvents, one JSON.stringify per request and one JSON.parse per reply,
// a promise per call and ids to match the replies, as the host's page half does.
std::string isolated_page() {
  // The page's nextId and the relay's count both start at 1 and must advance together, since the
  // id is not read by the relay. The report goes through send() without taking an id, so it has to
  // stay the last message: a call after it would wait for the wrong number. A reply with no
  // pending entry is dropped.
  return std::string(
             "<!doctype html><html><head><meta "
             "charset=\"utf-8\"><title>isolated</title></head><body><script>") +
         kMeasureBridge + R"(
(async function () {
  const pending = new Map();
  let nextId = 1;
  document.addEventListener('bench:reply', (e) => {
    const m = JSON.parse(e.detail);
    const resolve = pending.get(m.id);
    if (!resolve) return;
    pending.delete(m.id);
    resolve(m.value);
  });
  const send = (text) => document.dispatchEvent(new CustomEvent('bench:request', { detail: text }));
  const invoke = (cmd) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    send(JSON.stringify({ id, cmd }));
  });
  let r;
  try {
    r = await measureBridge(() => invoke('get_app_build_info'));
  } catch (e) {
    r = { error: String(e) };
  }
  send('report ' + JSON.stringify(r));
})();
</script></body></html>)";
}

// rss_link is a fixed name for a moving target: each host start points it at that process's /proc
// status file. This lets the pages, which have the path written into them, be built once before
// any host runs.
struct Paths {
  fs::path tree, pdf, downloads, rss_link, model, large;
  std::string download_url;
};

// The step names are the keys run_host() asks for, so both must change together. The order also
// counts: the model is loaded before the chat and unloaded after it, so that the download and the
// PDF are timed without it.
std::vector<e2e::Step> host_steps(const Paths& p) {
  using e2e::js_quote;
  using e2e::Step;
  // The page reads the host's memory through the host's own file command. The kernel gives these
  // values in kB, so dividing by 1024 yields MiB: 204800 kB becomes 200.
  const std::string rss = R"(
    const rss = async () => {
      const text = await window.__QUORBIN__.invoke('jan_read_file', { filePath: )" +
                          js_quote(p.rss_link.string()) + R"( });
      const kb = (name) => Number(new RegExp(name + ':\\s*(\\d+)').exec(text)[1]);
      return { rss: kb('VmRSS') / 1024, anon: kb('RssAnon') / 1024 };
    };)";
  // The listing comes first, so its memory figures start from the freshly loaded page.
  return {
      Step::script("list", rss + R"(
        // The start is read once the page has been idle a moment, as the end is.
        await new Promise(r => setTimeout(r, 1000));
        const before = await rss();
        const t = performance.now();
        const files = await window.__QUORBIN__.invoke('jan_list_files', { folderPath: )" +
                               js_quote(p.tree.string()) + R"(, recursive: true });
        const ms = performance.now() - t;
        const count = files.length;
        const after = await rss();
        await new Promise(r => setTimeout(r, 1000));
        const settled = await rss();
        return { ms, count, before, after, settled };)"),
      Step::script("bridge",
                   "return await measureBridge(() => window.__QUORBIN__.invoke('get_app_build_info'));"),
      Step::call("load", "jan_load_model", "{request: {model_path: " + js_quote(p.model.string()) + "}}"),
      Step::script("chat", R"(
        let messages = 0;
        const channel = new window.__QUORBIN__.Channel(() => { ++messages; });
        const t = performance.now();
        await window.__QUORBIN__.invoke('jan_stream_chat', { channel, messages: [{ role: 'user', content: 'hi' }] });
        return { ms: performance.now() - t, messages };)"),
      Step::call("unload", "jan_unload_model"),
      Step::script("download", R"(
        const t = performance.now();
        await window.__QUORBIN__.invoke('jan_download_model', { url: )" +
                                   js_quote(p.download_url) + ", destDir: " + js_quote(p.downloads.string()) +
                                   R"(, destFilename: 'host.gguf' });
        return { ms: performance.now() - t };)"),
      Step::script("pdf", R"(
        const t = performance.now();
        const text = await window.__QUORBIN__.invoke('jan_read_file', { filePath: )" +
                              js_quote(p.pdf.string()) + R"( });
        return { ms: performance.now() - t, chars: text.length };)"),
  };
}

// A host of its own reads one large file as Base64, so that the peak of its main process
// (VmHWM) is that of the read and not of another step.
std::vector<e2e::Step> base64_steps(const Paths& p) {
  using e2e::js_quote;
  // VmHWM is the highest resident size the process has had and does not fall when memory is freed,
  // so reading it after the call still catches the peak during it. The start is VmRSS, taken
  // before the large read.
  return {e2e::Step::script("base64", R"(
        const status = async () => await window.__QUORBIN__.invoke('jan_read_file', { filePath: )" +
                                          js_quote(p.rss_link.string()) + R"( });
        const kb = (text, name) => Number(new RegExp(name + ':\\s*(\\d+)').exec(text)[1]) / 1024;
        const start = kb(await status(), 'VmRSS');
        const t = performance.now();
        const text = await window.__QUORBIN__.invoke('jan_read_file_base64', { filePath: )" +
                                          js_quote(p.large.string()) + R"( });
        const ms = performance.now() - t;
        const peak = kb(await status(), 'VmHWM');
        return { ms, start, peak, length: text.length };)")};
}

using Sample = std::map<std::string, double>;

// A result counts when it begins with "ok "; the three characters are cut off and the rest is
// parsed as JSON. A missing or failed step is printed and gives none, so the other steps of the
// same run still count.
std::optional<json> step_value(const e2e::Host& host, const std::string& name) {
  auto r = host.result(name);
  if (!r || !r->starts_with("ok ")) {
    std::fprintf(stderr, "host step %s: %s\n", name.c_str(), r.value_or("<no result>").c_str());
    return std::nullopt;
  }
  return json::parse(r->substr(3));
}

Sample run_host(e2e::PageServer& front, const Paths& p, const fs::path& control) {
  Sample s;
  std::error_code ec;
  // A log left by the previous run would already hold the "E2E done" line awaited below. A file
  // that is not there is no error, which is why ec is not looked at.
  fs::remove(e2e::Host::log_file(), ec);
  fs::remove(p.downloads / "host.gguf", ec);
  // The control file reaches the model server through the host's environment, and PATH carries the
  // stub folder that install_fake_llama() put in front.
  auto host =
      e2e::Host::start({.frontend_url = front.url("/"),
                        .env = {{"FAKE_LLAMA_CONTROL", control.string()}, {"PATH", std::getenv("PATH")}}});
  // The process id exists only once the host has started, so the link is made here. The old link
  // goes first because create_symlink throws when the name is taken; remove deletes the link
  // itself, not what it points to.
  fs::remove(p.rss_link, ec);
  fs::create_symlink("/proc/" + std::to_string(host->pid()) + "/status", p.rss_link);
  // After a time-out the sample goes back empty, and median_of() passes over its missing keys, so
  // one bad run costs one value and not the report.
  if (!host->wait_for_log("[JS] E2E done", 15min)) {
    std::fprintf(stderr, "the host page did not finish:\n%s\n", host->stderr_text().c_str());
    return s;
  }
  if (auto v = step_value(*host, "bridge")) {
    s["bridge_seq"] = (*v)["seq_us"];
    s["bridge_conc"] = (*v)["concurrent_us"];
  }
  if (auto v = step_value(*host, "chat")) {
    s["chat"] = (*v)["ms"];
    s["chat_messages"] = (*v)["messages"];
  }
  if (auto v = step_value(*host, "list")) {
    s["list"] = (*v)["ms"];
    s["list_count"] = (*v)["count"];
    for (const char* when : {"before", "after", "settled"}) {
      s[std::string("rss_") + when] = (*v)[when]["rss"];
      s[std::string("anon_") + when] = (*v)[when]["anon"];
    }
    // Each run's own end against its own start, so runs that start apart do not mix.
    s["rss_ratio"] = (*v)["settled"]["rss"].get<double>() / (*v)["before"]["rss"].get<double>();
    s["anon_ratio"] = (*v)["settled"]["anon"].get<double>() / (*v)["before"]["anon"].get<double>();
  }
  if (auto v = step_value(*host, "download")) s["download"] = (*v)["ms"];
  if (auto v = step_value(*host, "pdf")) {
    s["pdf"] = (*v)["ms"];
    s["pdf_chars"] = (*v)["chars"];
  }
  // The body can be a gigabyte or more, so it is not kept while the peers run.
  fs::remove(p.downloads / "host.gguf", ec);
  return s;
}

// Adds to the sample run_host() returned for the same pair, so the figures of both hosts stand in
// one entry. No control file is passed because this page loads no model.
void run_host_base64(e2e::PageServer& front, const Paths& p, Sample& s) {
  std::error_code ec;
  fs::remove(e2e::Host::log_file(), ec);
  auto host =
      e2e::Host::start({.frontend_url = front.url("/base64"), .env = {{"PATH", std::getenv("PATH")}}});
  fs::remove(p.rss_link, ec);
  fs::create_symlink("/proc/" + std::to_string(host->pid()) + "/status", p.rss_link);
  if (!host->wait_for_log("[JS] E2E done", 15min)) {
    std::fprintf(stderr, "the Base64 page did not finish:\n%s\n", host->stderr_text().c_str());
    return;
  }
  if (auto v = step_value(*host, "base64")) {
    // Base64 is plain ASCII, so its length in characters is its size in bytes. A 256 MiB file
    // gives about 341.3 MiB of text; with a peak of 700 MiB and a start of 100 MiB the ratio is
    // 2.05 and the growth 1.76.
    const double text_mib = (*v)["length"].get<double>() / (1 << 20);
    s["base64_ms"] = (*v)["ms"];
    s["base64_start"] = (*v)["start"];
    s["base64_peak"] = (*v)["peak"];
    s["base64_text"] = text_mib;
    s["base64_ratio"] = (*v)["peak"].get<double>() / text_mib;
    s["base64_growth"] = ((*v)["peak"].get<double>() - (*v)["start"].get<double>()) / text_mib;
  }
}

std::string find_script(const fs::path& tree) {
  // The listing's rules: hidden entries pruned, links followed, three folder levels below the
  // folder, the listed extensions in any case; name, size and path printed, then sorted.
  std::string names;
  // Joins the tests as -iname '*.pdf' -o -iname '*.doc' and so on, with no -o before the first.
  for (const char* e : {"pdf", "doc", "docx", "txt", "md", "csv", "json", "yaml", "yml"})
    names += std::string(names.empty() ? "" : " -o ") + "-iname '*." + e + "'";
  // The parentheses are needed because -o binds looser than the implied "and": without them -type
  // f would apply to the first extension and -printf to the last. The path stands between single
  // quotes, so it must not contain one. Depth 4 is three folder levels plus the files in the last.
  return "find -L '" + tree.string() + "' -mindepth 1 -maxdepth 4 -name '.*' -prune -o -type f \\( " + names +
         " \\) -printf '%f\\t%s\\t%p\\n' | LC_ALL=C sort -f > /dev/null";
}

// Runs the minimal bridge on one of its pages; its two figures under `prefix`.
void run_minimal_bridge(Sample& s, const std::string& prefix, std::vector<std::string> args) {
  // The time timed() returns is used only to see whether the program succeeded; it would include
  // opening the window. The figures are those the page measured, read from the program's output.
  std::string out;
  if (!timed(QUORBIN_MINIMAL_BRIDGE, std::move(args), &out)) return;
  try {
    const auto v = json::parse(out);
    // The right side is evaluated first, so a report without the figure throws before the key is
    // created, and no zero slips into the medians.
    s[prefix + "_seq"] = v.at("seq_us");
    s[prefix + "_conc"] = v.at("concurrent_us");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "minimal bridge (%s): %s (%s)\n", prefix.c_str(), e.what(), out.c_str());
  }
}

// Apart from "isolated", the keys are the ones run_host() uses, which is how the table in main
// pairs a host figure with its peer.
Sample run_peers(e2e::PageServer& front, const Paths& p, int llama_port) {
  Sample s;
  run_minimal_bridge(s, "bridge", {front.url("/minimal")});
  run_minimal_bridge(s, "isolated", {"--isolated-world", front.url("/isolated")});
  // This is the instance main started, already running and answering, so curl's time holds no
  // model server start, just as the host's chat is timed after its load step.
  const std::string chat_url = "http://127.0.0.1:" + std::to_string(llama_port) + "/v1/chat/completions";
  if (auto ms = timed("curl", {"-sN", "-o", "/dev/null", "-H", "Content-Type: application/json", "-d",
                               R"({"messages":[{"role":"user","content":"hi"}],"stream":true})", chat_url}))
    s["chat"] = *ms;
  if (auto ms = timed("/bin/bash", {"-c", find_script(p.tree)})) s["list"] = *ms;
  const fs::path file = p.downloads / "curl.gguf";
  // sync is part of the timed command, so the figure covers writing the file out to the disk and
  // not just filling the page cache.
  if (auto ms = timed("/bin/bash", {"-c", "curl -s -o '" + file.string() + "' '" + p.download_url +
                                              "' && sync '" + file.string() + "'"}))
    s["download"] = *ms;
  std::error_code ec;
  // Removed so that in the next pair curl creates the file anew, as the host does with its own.
  fs::remove(file, ec);
  if (auto ms = timed("pdftotext", {"-q", p.pdf.string(), "-"})) s["pdf"] = *ms;
  return s;
}

// Takes a copy because it sorts. The list must not be empty; median_of() sees to that. For 3, 1, 2
// and 10 the two middle values are 2 and 3, which gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs without the key are passed over, so a median may rest on fewer values than there were
// pairs; with no value at all the result is none, printed as "n/a".
std::optional<double> median_of(const std::vector<Sample>& runs, const std::string& key) {
  std::vector<double> v;
  for (const auto& r : runs)
    if (auto it = r.find(key); it != r.end()) v.push_back(it->second);
  if (v.empty()) return std::nullopt;
  return median(v);
}

// From 100 up the decimals are dropped: 2000.4 ms prints as "2000 ms", 12.34 ms as "12.3 ms".
std::string figure(std::optional<double> v, const char* unit) {
  if (!v) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, *v >= 100 ? "%.0f %s" : "%.1f %s", *v, unit);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read as flag and value in twos; an unknown flag is skipped with its value, and a
  // last one without a value is ignored. atoi gives 0 for text that is no number, which the lower
  // bounds then raise: "--pairs x" runs one pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--pairs") o.pairs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--download-mb") o.download_mb = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--files") o.files = std::max(1000, std::atoi(argv[i + 1]));
    if (a == "--base64-mb") o.base64_mb = std::max(1, std::atoi(argv[i + 1]));
  }
  try {
    // Declared first so that it is destroyed last: the servers and the display below it have gone
    // before the folder is removed. It also has to precede whatever reads HOME or TMPDIR, which it
    // redirects.
    host_bench::Sandbox box;
    // One display for the minimal bridge, with the settings the host gives its web view.
    e2e::Xvfb xvfb;
    host_bench::set_window_env(xvfb.display());

    const fs::path work = box.base / "work";
    Paths p;
    p.tree = work / "tree";
    p.pdf = work / "hundred-pages.pdf";
    p.downloads = work / "downloads";
    p.rss_link = work / "host-status.txt";
    p.large = work / "large.bin";
    p.model = work / "models" / "chat-model.gguf";
    fs::create_directories(p.downloads);

    std::printf("preparing: %d files, a %d-page PDF, %d chat deltas, a %llu MiB body, a %llu MiB file\n",
                o.files, o.pdf_pages, o.deltas, static_cast<unsigned long long>(o.download_mb),
                static_cast<unsigned long long>(o.base64_mb));
    std::fflush(stdout);
    // Kept for the last line of the report, where it stands beside the number the host really
    // listed.
    const int listed = make_tree(p.tree, o.files);
    std::string page;
    for (int line = 0; line < 45; ++line)
      page += "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(line) + "\n";
    // One text of 45 lines is repeated on all the pages, so the work grows evenly with pdf_pages.
    jan_fs_fixtures::write_pdf(p.pdf, std::vector<std::string>(static_cast<std::size_t>(o.pdf_pages), page));
    {
      // Bytes of every value, so that the Base64 text is as long as it can be for the size.
      std::ofstream out(p.large, std::ios::binary | std::ios::trunc);
      std::string block(1 << 20, '\0');
      // Keeps the low eight bits of the shifted product, so neighbouring bytes differ: index 0
      // gives 0 and index 1 gives 187. The one block is then written base64_mb times, which keeps
      // this program's own memory at 1 MiB for it.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
      for (std::uint64_t i = 0; i < o.base64_mb; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    // The stand-in model server: installed where the host looks for llama-server, and one
    // instance of our own for curl, both driven by the same control file.
    const fs::path control = work / "fake-control.json";
    write_text(control, chat_control(o.deltas).dump());
    // Must follow the sandbox, because the link goes below HOME and would otherwise land in the
    // real home folder. It also changes PATH, which the host runs pass on.
    host_bench::install_fake_llama(QUORBIN_FAKE_LLAMA, box.base / "bin");

    const int llama_port = testing_support::unused_loopback_port();
    platform::process::Command llama;
    llama.program = QUORBIN_FAKE_LLAMA;
    llama.args = {"--host", "127.0.0.1", "--port", std::to_string(llama_port)};
    llama.env_set = {{"FAKE_LLAMA_CONTROL", control.string()}};
    llama.in = platform::process::Stdio::null();
    llama.out = platform::process::Stdio::null();
    llama.err = platform::process::Stdio::null();
    auto llama_child = platform::process::spawn(llama);
    if (!llama_child) throw std::runtime_error("cannot start the stand-in model server");
    // Up to 500 tries with 10 ms between them wait for the server to answer. If it never does, the
    // run goes on, and a failing curl shows as "n/a" in the chat row.
    for (int i = 0; i < 500; ++i) {
      auto r = platform::http::send({.url = "http://127.0.0.1:" + std::to_string(llama_port) + "/health",
                                     .timeout = 1s,
                                     .direct = true});
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(10ms);
    }

    // The shift turns MiB into bytes: 1024 becomes 1073741824. The server has to exist before the
    // pages are built, since its port is part of the URL written into the host's steps.
    BodyServer body(o.download_mb << 20);
    p.download_url = body.url();

    e2e::PageServer front;
    // The paths are copied into the page text here, so every field of p must be set by now. The
    // measuring function goes in as well, because the "bridge" step calls it.
    front.page("/", e2e::steps_page(host_steps(p), kMeasureBridge));
    front.page("/minimal", minimal_page());
    front.page("/isolated", isolated_page());
    front.page("/base64", e2e::steps_page(base64_steps(p)));

    std::vector<Sample> host_runs, peer_runs;
    // Host and peers take turns within each pair, so a slow drift of the machine, such as heat or
    // other load, falls on both sides instead of on one.
    for (int i = 0; i < o.pairs; ++i) {
      std::printf("pair %d/%d: host", i + 1, o.pairs);
      std::fflush(stdout);
      host_runs.push_back(run_host(front, p, control));
      // back() is the sample pushed on the line before, so the Base64 figures join the same run.
      run_host_base64(front, p, host_runs.back());
      std::printf(", peers\n");
      std::fflush(stdout);
      peer_runs.push_back(run_peers(front, p, llama_port));
    }

    struct Row {
      const char* measure;
      const char* key;
      const char* unit;
      const char* peer;
      const char* goal;
      const char* peer_key = nullptr;  // the peer's figure, when not under `key`
      const char* mark = "";           // after the goal
    };
    // The two bridge figures of the host appear twice, against different peers: first under the
    // shared key, then through peer_key against the isolated bridge.
    const Row rows[] = {
        {"get_app_build_info, sequential", "bridge_seq", "us", "minimal WebKitGTK bridge (message reply)",
         "<= 1.2"},
        {"get_app_build_info, 2000 at once", "bridge_conc", "us/call",
         "minimal WebKitGTK bridge (message reply)", "<= 1.2"},
        {"get_app_build_info, sequential", "bridge_seq", "us",
         "the same, handler in an isolated world + CustomEvent relay", "<= 1.2", "isolated_seq",
         " (design floor)"},
        {"get_app_build_info, 2000 at once", "bridge_conc", "us/call",
         "the same, handler in an isolated world + CustomEvent relay", "<= 1.2", "isolated_conc",
         " (design floor)"},
        {"jan_stream_chat, small deltas", "chat", "ms", "curl -N on the same server", "<= 1.2"},
        {"jan_list_files, recursive", "list", "ms", "find, same rules + printf + sort", "<= 1.1"},
        {"jan_download_model", "download", "ms", "curl -o + sync", "<= 1.1"},
        {"jan_read_file, PDF", "pdf", "ms", "pdftotext file -", "<= 1.1"},
    };
    std::printf("\n%d pairs (A = host, B = peer, alternating), medians:\n", o.pairs);
    std::printf("%-34s %12s %12s %7s %7s  %s\n", "measure", "host", "peer", "ratio", "goal", "peer is");
    for (const auto& r : rows) {
      const auto a = median_of(host_runs, r.key), b = median_of(peer_runs, r.peer_key ? r.peer_key : r.key);
      std::string ratio = "n/a";
      // Without both medians, or with a peer median of zero, there is nothing to divide by and the
      // column stays "n/a". A host at 120 ms and a peer at 100 ms print 1.20.
      if (a && b && *b > 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", *a / *b);
        ratio = buf;
      }
      std::printf("%-34s %12s %12s %7s %7s%s  %s\n", r.measure, figure(a, r.unit).c_str(),
                  figure(b, r.unit).c_str(), ratio.c_str(), r.goal, r.mark, r.peer);
    }
    for (const auto& [label, key] : {std::pair{"main process memory (RSS)", "rss"},
                                     std::pair{"main process memory (anonymous)", "anon"}}) {
      const auto before = median_of(host_runs, std::string(key) + "_before"),
                 after = median_of(host_runs, std::string(key) + "_after"),
                 settled = median_of(host_runs, std::string(key) + "_settled");
      std::printf("%-34s %12s before the listing, %s at the reply, %s one second later", label,
                  figure(before, "MiB").c_str(), figure(after, "MiB").c_str(),
                  figure(settled, "MiB").c_str());
      // This is the median of the ratios within the runs, so it need not equal the quotient of the
      // two medians printed just before it.
      if (auto r = median_of(host_runs, std::string(key) + "_ratio"))
        std::printf(" (%.2f of its start; goal <= 1.10)", *r);
      std::printf("\n");
    }
    // The whole line is left out when no Base64 run succeeded. The other base64 keys are set
    // together with this one, so they are present whenever it is.
    if (auto r = median_of(host_runs, "base64_ratio")) {
      std::printf(
          "%-34s %12s at its peak, %s at the start, reading %llu MiB as %s of Base64 in %s: %.2f of the "
          "text, %.2f above the start (goal <= 2.5)\n",
          "jan_read_file_base64, main process", figure(median_of(host_runs, "base64_peak"), "MiB").c_str(),
          figure(median_of(host_runs, "base64_start"), "MiB").c_str(),
          static_cast<unsigned long long>(o.base64_mb),
          figure(median_of(host_runs, "base64_text"), "MiB").c_str(),
          figure(median_of(host_runs, "base64_ms"), "ms").c_str(), *r,
          median_of(host_runs, "base64_growth").value_or(0));
    }
    // These counts show whether the timed work was really done: the files listed can be held
    // against the expected number, and the channel messages against the deltas sent.
    std::printf(
        "inputs: %s of %d files listed (expected %d), %s channel messages for %d deltas, %s PDF characters\n",
        figure(median_of(host_runs, "list_count"), "").c_str(), o.files, listed,
        figure(median_of(host_runs, "chat_messages"), "").c_str(), o.deltas,
        figure(median_of(host_runs, "pdf_chars"), "").c_str());
    llama_child->kill();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "side-by-side benchmark stopped: %s\n", e.what());
  }
  // The exit status is 0 even after an exception, which has been printed by then; a caller has to
  // read the output to learn how the run went.
  return 0;
}
