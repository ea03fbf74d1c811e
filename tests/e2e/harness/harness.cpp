/*
 * Runs a host program against pages served by the test itself and reads back what happened. A test
 * registers a page built by steps_page, then Host::start brings up a private X server and forks
 * the host with an adjusted copy of the test's environment. The page reports each step through the
 * host into its log file, which wait_for_log and result search as plain text. Each child leads its
 * own process group, so that ending it also reaches the helpers it started, and a host's exit
 * status is collected once and then kept.
 */
#include "e2e/harness/harness.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/paths.hpp"

extern char** environ;

namespace e2e {
namespace {

// A file that cannot be read counts as empty, so the log can be polled before the host has created
// it.
std::string slurp(const fs::path& p) { return platform::paths::read_whole_file(p).value_or(std::string()); }

// Gives the exit code, 128 plus the signal number (137 for SIGKILL), none when time runs out, or
// -1 when waitpid fails, as it does for a child already reaped. The child is checked before the
// clock, so even a zero timeout looks once.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Needs a pid that leads its own group, as the setpgid(0, 0) in the children here arranges; the
// negative pid then addresses the whole group. The leader gets three seconds to end on SIGTERM
// before SIGKILL.
void stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  if (!reap(pid, 3s)) {
    ::kill(-pid, SIGKILL);
    reap(pid, 3s);
  }
  // WebKit's helper processes share the group; make sure none outlives the test.
  ::kill(-pid, SIGKILL);
}

}  // namespace

// A private X server for one host.
Xvfb::Xvfb() {
  // Without a bus, each GTK start on this display would autolaunch one that outlives the test.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus)
    throw std::runtime_error("no session bus: run end-to-end tests under quorbin-test-session (ctest does)");
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // The pipe's write end has no close-on-exec flag, so it stays open under this number in Xvfb,
    // which picks a free display and writes its number there.
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string got;
  pollfd p{fds[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[64];
      // The parent has closed its write end, so if Xvfb dies or cannot be executed, read returns 0
      // and the loop stops at once instead of using up the 20 seconds.
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (got.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not report a display");
  // The newline marks the number as complete: "99\n" becomes ":99".
  display_ = ":" + got.substr(0, got.find('\n'));
}

Xvfb::~Xvfb() {
  // The guard matters because a pid of 0 would make kill address the test's own process group.
  if (pid_ > 0) stop_group(pid_);
}

PageServer::PageServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_timeout(1);  // a browser still holding a connection must not delay the stop
  // Binding here, before the thread starts, means url() has its port as soon as the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the page server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(5ms);
}

PageServer::~PageServer() {
  // listen_after_bind returns only once the server is stopped, so joining first would hang.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// The handler owns the html and can serve it repeatedly. httplib treats the path as a pattern, so
// regular expression characters in it are not literal.
void PageServer::page(const std::string& path, std::string html) {
  server_->Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
}

std::string PageServer::url(const std::string& path, const std::string& host_name) const {
  return "http://" + host_name + ":" + std::to_string(port_) + path;
}

Step Step::call(std::string name, std::string command, std::string args_js) {
  // The command is quoted but args_js goes in as JavaScript source, so callers quote any strings
  // inside it themselves.
  std::string body = "return await window.__QUORBIN__.invoke(" + js_quote(command) + ", " + args_js + ");";
  return Step{std::move(name), std::move(body)};
}

Step Step::script(std::string name, std::string body_js) { return Step{std::move(name), std::move(body_js)}; }

// Only quotes and backslashes are escaped: a"b becomes "a\"b". A line break would pass through
// unchanged and end the literal early, so the text must be a single line.
std::string js_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string steps_page(const std::vector<Step>& steps, const std::string& head_js) {
  std::string list;
  for (const auto& s : steps) {
    // Each step becomes a name and function pair. The closing brace follows the body on the same
    // line, so a body must not end in a // comment.
    list += "  [" + js_quote(s.name) + ", async () => { " + s.body + " }],\n";
  }
  // Steps are awaited in turn and each has its own try, so one that throws is reported as err and
  // the next still runs. A step that never settles holds back "E2E done". An undefined value is
  // reported as null, since JSON.stringify would give no text for it.
  return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quorbin e2e</title>
<style>body{font:16px sans-serif;background:#f4f6fb;color:#123;margin:24px}pre{background:#fff;padding:8px}</style>
</head><body><h1>Quorbin AI e2e page</h1><pre id="out"></pre>
<script>
)" + head_js +
         R"(
(async function () {
  const out = document.getElementById('out');
  const report = async (text) => {
    out.textContent += text + '\n';
    try { await window.__QUORBIN__.invoke('jan_debug_log', { msg: text }); } catch (e) {}
  };
  const steps = [
)" + list +
         R"(  ];
  for (const [name, run] of steps) {
    try {
      const v = await run();
      await report('E2E ' + name + ' ok ' + JSON.stringify(v === undefined ? null : v));
    } catch (e) {
      await report('E2E ' + name + ' err ' + (typeof e === 'string' ? e : String((e && e.message) || e)));
    }
  }
  await report('E2E done');
})();
</script></body></html>
)";
}

std::unique_ptr<Host> Host::start(const HostOptions& options) {
  std::unique_ptr<Host> h(new Host());
  h->xvfb_ = std::make_unique<Xvfb>();
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = fs::path(tmp && *tmp ? tmp : "/tmp");
  // Numbers the hosts of this process, so that a second one does not truncate the output files of
  // the first.
  static std::atomic<int> started{0};
  const std::string n = std::to_string(++started);
  h->out_ = base / ("host-" + n + "-stdout.txt");
  h->err_ = base / ("host-" + n + "-stderr.txt");

  // A map keeps one value per name, so the settings below replace inherited ones instead of adding
  // duplicates.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("QUORBIN_RUN_GUARD");  // set for in-process tests: a host finds its own guard
  env["DISPLAY"] = h->xvfb_->display();
  env["GDK_BACKEND"] = "x11";
  env.erase("WAYLAND_DISPLAY");
  // GTK's accessibility bridge stays off: under LeakSanitizer, what its D-Bus library keeps
  // counts as leaks of the window's process. WebKit still starts the accessibility bus, which
  // ends with the test's session bus.
  env["NO_AT_BRIDGE"] = "1";
  env["GTK_A11Y"] = "none";
  env.erase("DESKTOP_FRONTEND_URL");
  if (options.set_frontend_url) env["DESKTOP_FRONTEND_URL"] = options.frontend_url;
  // WebKit's bubblewrap sandbox cannot start for root inside a container.
  if (::geteuid() == 0) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  // Applied last, so a test's own variables win over everything set above, DISPLAY included.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> kv;
  for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
  // These pointers refer into the strings of kv, which must not change from here on. All of it is
  // built before the fork because a PageServer thread may be running, and a child forked from a
  // threaded process should not allocate before exec.
  std::vector<char*> envp;
  for (auto& s : kv) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string binary =
      options.binary.empty() ? std::string(QUORBIN_BINARY_DIR) + "/quorbin-ai" : options.binary.string();
  const std::string out = h->out_.string(), err = h->err_.string();
  h->pid_ = ::fork();
  if (h->pid_ == 0) {
    ::setpgid(0, 0);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // Returns right after the fork, without waiting for a window or page. A binary that cannot be
  // executed shows up later as exit status 127.
  return h;
}

Host::~Host() {
  // Once status_ is set the pid has been reaped and may belong to another process, so it is not
  // signalled. The host goes before the X server it draws on.
  if (pid_ > 0 && !status_) stop_group(pid_);
  xvfb_.reset();
}

fs::path Host::log_file() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return fs::path(data) / "com.quorai.code" / "logs" / "Quorbin AI.log";
}

std::string Host::log_text() const { return slurp(log_file()); }
std::string Host::stdout_text() const { return slurp(out_); }
std::string Host::stderr_text() const { return slurp(err_); }

bool Host::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log_text().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<std::string> Host::result(const std::string& name) const {
  const std::string text = log_text();
  // The trailing space keeps "run" from matching a step called "run2". The first match in the log
  // wins.
  const std::string key = "[JS] E2E " + name + " ";
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  // Without a newline the count is huge and substr stops at the end of the text, so a line still
  // being written can come back cut short; waiting for "E2E done" first avoids that.
  return text.substr(at, text.find('\n', at) - at);
}

std::optional<int> Host::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the kept status. After a timeout
  // status_ stays empty, and the destructor still stops the group.
  if (status_) return status_;
  status_ = reap(pid_, timeout);
  if (status_) ::kill(-pid_, SIGKILL);
  return status_;
}

fs::path Host::screenshot(const std::string& name) const {
  const fs::path dir = fs::path(QUORBIN_BINARY_DIR) / "e2e-artifacts";
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".png");
  const std::string cmd =
      "import -display " + xvfb_->display() + " -window root '" + file.string() + "' >/dev/null 2>&1";
  // An empty path tells the caller that the capture failed. The file name stands in single quotes
  // for the shell, so name must not contain one.
  if (std::system(cmd.c_str()) != 0) return {};
  return file;
}

}  // namespace e2e
