// The permission set in a real WebKitGTK window under Xvfb, with the program's own context
// (configuration folder, permission set, asset table, icon): every shell command group
// called from a local page in window `main`, from the remote frontend in window `main`, and
// from a local page in another window; the fallback page on the shell's scheme; the icon.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/harness/harness.hpp"
#include "jan_llm/state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"
#include "support/support.hpp"

namespace {

using e2e::Step;

struct Call {
  std::string name, body;  // body of an async function that gets Q (the bridge object)
};
Call invoke(std::string name, std::string command, std::string args = "{}") {
  return {std::move(name), "return await Q.invoke(" + e2e::js_quote(command) + ", " + args + ");"};
}

// One call of every group of the shell's commands, and of the program's.
std::vector<Call> table_calls() {
  return {
      invoke("listen", "plugin:event|listen", "{event: 'google-auth-result', handler: 41}"),
      invoke("unlisten", "plugin:event|unlisten", "{event: 'google-auth-result', eventId: 41}"),
      invoke("emit", "plugin:event|emit", "{event: 'e2e-nobody', payload: {n: 1}}"),
      invoke("emit_to", "plugin:event|emit_to", "{target: 'main', event: 'e2e-nobody', payload: null}"),
      invoke("app_name", "plugin:app|name"),
      invoke("app_version", "plugin:app|version"),
      invoke("app_identifier", "plugin:app|identifier"),
      invoke("title", "plugin:window|title"),
      invoke("is_resizable", "plugin:window|is_resizable"),
      invoke("is_visible", "plugin:window|is_visible"),
      invoke("scale_factor", "plugin:window|scale_factor"),
      invoke("open_url", "plugin:opener|open_url", "{url: 'https://example.invalid/page'}"),
      invoke("open_path", "plugin:opener|open_path", "{path: '/tmp'}"),
      invoke("log", "plugin:log|log", "{level: 3, message: 'from the page'}"),
      invoke("set_title", "plugin:window|set_title", "{title: 'changed'}"),
      invoke("close", "plugin:window|close"),
      invoke("execute", "plugin:opener|execute", "{program: 'sh'}"),
      invoke("case", "plugin:Event|listen", "{event: 'x', handler: 1}"),
      invoke("status", "jan_get_status"),
      invoke("unknown", "no_such_command"),
  };
}

std::string calls_js(const std::vector<Call>& calls) {
  std::string list;
  for (const auto& c : calls) list += "[" + e2e::js_quote(c.name) + ", async (Q) => { " + c.body + " }],\n";
  return list;
}

// Runs the calls in the page that window `label` shows, once the bridge is there, and
// reports each outcome through jan_debug_log.
std::string runner_js(const std::vector<Call>& calls) {
  return R"JS((async function () {
  const Q = window.__QUORBIN__;
  if (!Q || window.__e2eStarted || document.readyState !== 'complete') return;
  window.__e2eStarted = true;
  const report = (t) => Q.invoke('jan_debug_log', { msg: t }).catch(() => {});
  await report('E2E start');
  const calls = [
)JS" + calls_js(calls) +
         R"JS(  ];
  for (const [name, run] of calls) {
    try {
      const v = await run(Q);
      await report('E2E ' + name + ' ok ' + JSON.stringify(v === undefined ? null : v));
    } catch (e) {
      await report('E2E ' + name + ' err ' + (typeof e === 'string' ? e : String((e && e.message) || e)));
    }
  }
  await report('E2E done');
})();)JS";
}

struct Outcome {
  std::map<std::string, std::string> reports;
  std::string icon;  // xprop's _NET_WM_ICON of window `main`
};

struct Scenario {
  std::string window = "main";
  bool remote = false;  // the frontend from a page server instead of the shell's own page
  std::vector<Call> calls;
  int settle_ms = 0;  // extra time before the calls start
};

Outcome run(const Scenario& s) {
  e2e::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  testing_support::add_stub("xdg-open", "#!/bin/sh\necho \"$1\" >> \"$HOME/opened\"\nexit 0\n");

  e2e::PageServer front;
  front.page("/", "<!doctype html><html><head><title>front</title></head><body>front</body></html>");
  Outcome out;
  bool started = false;
  const std::string runner = runner_js(s.calls);
  std::shared_ptr<platform::AppHandle> handle;

  shell::Builder b;
  b.opener_plugin();
  b.manage(jan_llm::JanLLMState::create());
  b.setup([&](shell::App& app) -> std::expected<void, std::string> {
    handle = app.handle();
    shell::WindowConfig c;
    c.label = s.window;
    c.url = s.remote ? front.url("/") : "quorbin://localhost/index.html";
    c.title = "Quorbin AI";
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return app.create_window(c);
  });
  b.invoke_handler([&](shell::Invocation&& inv) -> bool {
    if (inv.command == "jan_debug_log") {
      auto msg = inv.arg<std::string>("msg");
      const std::string text = msg ? *msg : "";
      inv.responder.resolve(nullptr);
      if (text == "E2E start") started = true;
      if (text.starts_with("E2E ") && text != "E2E start") {
        auto sp = text.find(' ', 4);
        out.reports[text.substr(4, sp - 4)] = sp == std::string::npos ? "" : text.substr(sp + 1);
      }
      if (text == "E2E done") {
        // A format of our own keeps xprop from drawing the icon as text art.
        const std::string cmd = "xprop -display " + x.display() +
                                " -name 'Quorbin AI' -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON 2>&1";
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
          char buf[4096];
          std::size_t n = 0;
          while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.icon.append(buf, n);
          ::pclose(p);
        }
        gtk_main_quit();
      }
      return true;
    }
    return quorbin_lib::dispatch(std::move(inv));
  });
  // Offer the calls to the page until it takes them (it ignores them until it is ready).
  struct Poll {
    std::shared_ptr<platform::AppHandle>* handle;
    const Scenario* s;
    const std::string* runner;
    bool* started;
    int waited = 0;
  } poll{&handle, &s, &runner, &started};
  g_timeout_add(
      100,
      [](gpointer d) -> gboolean {
        auto* p = static_cast<Poll*>(d);
        if (*p->started) return G_SOURCE_REMOVE;
        p->waited += 100;
        if (*p->handle && p->waited >= p->s->settle_ms)
          (*p->handle)->eval_in_window(p->s->window, *p->runner);
        return G_SOURCE_CONTINUE;
      },
      &poll);
  auto status = b.run(quorbin_lib::generate_context());
  EXPECT_TRUE(status.has_value());
  return out;
}

const std::string kAcl = " not allowed by ACL";

TEST(PermissionsWindow, ALocalPageInMainGetsTheGrantedGroupsOnly) {
  auto r = run({.window = "main", .remote = false, .calls = table_calls()});
  auto& got = r.reports;
  EXPECT_EQ(got["listen"], "ok 41");
  EXPECT_EQ(got["unlisten"], "ok 41");
  EXPECT_EQ(got["emit"], "ok null");
  EXPECT_EQ(got["emit_to"], "ok null");
  EXPECT_EQ(got["app_name"], R"(ok "Quorbin AI")");
  EXPECT_EQ(got["app_version"], "ok \"" QUORBIN_VERSION "\"");
  EXPECT_EQ(got["app_identifier"], R"(ok "com.quorai.code")");
  EXPECT_EQ(got["title"], R"(ok "Quorbin AI")");
  EXPECT_EQ(got["is_resizable"], "ok true");
  EXPECT_EQ(got["is_visible"], "ok true");
  EXPECT_EQ(got["scale_factor"], "ok 1");
  EXPECT_EQ(got["open_url"], "ok null");
  EXPECT_EQ(got["open_path"], "ok null");
  EXPECT_EQ(testing_support::read_file(std::filesystem::path(std::getenv("HOME")) / "opened"),
            "https://example.invalid/page\n/tmp\n");
  EXPECT_EQ(got["log"], "err Command plugin:log|log" + kAcl);
  EXPECT_EQ(got["set_title"], "err Command plugin:window|set_title" + kAcl);
  EXPECT_EQ(got["close"], "err Command plugin:window|close" + kAcl);
  EXPECT_EQ(got["execute"], "err Command plugin:opener|execute" + kAcl);
  EXPECT_EQ(got["case"], "err Command plugin:Event|listen" + kAcl);
  EXPECT_TRUE(got["status"].starts_with(R"(ok {"loaded":false)")) << got["status"];
  EXPECT_EQ(got["unknown"], "err Command no_such_command not found");

  // The default window icon on window `main`: 32 x 32, ARGB words; pixel (5, 0) is #6d28d9.
  ASSERT_NE(r.icon.find('='), std::string::npos) << r.icon.substr(0, 200);
  std::vector<std::uint64_t> words;
  for (std::size_t i = r.icon.find('=') + 1; i < r.icon.size();) {
    std::size_t end = 0;
    words.push_back(std::stoull(r.icon.substr(i), &end));
    i += end;
    while (i < r.icon.size() &&
           (r.icon[i] == ',' || r.icon[i] == ' ' || r.icon[i] == '\n' || r.icon[i] == '\t'))
      ++i;
  }
  ASSERT_GE(words.size(), 2u + 32 * 32) << r.icon.substr(0, 200);
  EXPECT_EQ(words[0], 32u);
  EXPECT_EQ(words[1], 32u);
  EXPECT_EQ(words[2 + 0] >> 24, 0u);                // (0, 0) transparent
  EXPECT_EQ(words[2 + 5], 0xFF6D28D9u);             // (5, 0)
  EXPECT_EQ(words[2 + 31 * 32 + 16], 0xFF4C1D95u);  // (16, 31)
}

// Every call of the table: the program's command answers, the unknown name is not found, and
// each of the shell's own commands is refused by the permission set.
void expect_only_the_programs_commands(Outcome& r) {
  for (const auto& c : table_calls()) {
    const std::string& got = r.reports[c.name];
    if (c.name == "status")
      EXPECT_TRUE(got.starts_with(R"(ok {"loaded":false)")) << got;
    else if (c.name == "unknown")
      EXPECT_EQ(got, "err Command no_such_command not found");
    else
      EXPECT_TRUE(got.starts_with("err Command plugin:") && got.ends_with(kAcl)) << c.name << ": " << got;
  }
}

TEST(PermissionsWindow, TheRemoteFrontendInMainMayCallOnlyTheProgramsCommands) {
  auto r = run({.window = "main", .remote = true, .calls = table_calls()});
  expect_only_the_programs_commands(r);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(std::getenv("HOME")) / "opened"));
}

TEST(PermissionsWindow, ALocalPageInAnotherWindowGetsNothingOfTheShell) {
  auto r = run({.window = "Main", .remote = false, .calls = table_calls()});
  expect_only_the_programs_commands(r);
}

// Events reach a local page of window `main` that listens; the page's own listener is called.
TEST(PermissionsWindow, ALocalPageListensToEvents) {
  auto r = run({.calls = {{"roundtrip", R"(
      const got = [];
      const unlisten = await Q.listen('e2e-ping', (e) => got.push([e.event, e.payload]));
      await Q.invoke('plugin:event|emit', { event: 'e2e-ping', payload: { n: 1 } });
      await Q.invoke('plugin:event|emit_to', { target: 'main', event: 'e2e-ping', payload: 'two' });
      await Q.invoke('plugin:event|emit_to', { target: 'other', event: 'e2e-ping', payload: 'lost' });
      await new Promise((r) => setTimeout(r, 300));
      await unlisten();
      await Q.invoke('plugin:event|emit', { event: 'e2e-ping', payload: 'after' });
      await new Promise((r) => setTimeout(r, 300));
      return got;)"}}});
  EXPECT_EQ(r.reports["roundtrip"], R"(ok [["e2e-ping",{"n":1}],["e2e-ping","two"]])");
}

// The fallback page on the shell's own scheme: its texts and its status line's last steps.
TEST(PermissionsWindow, TheFallbackPageCyclesItsStatusAndStays) {
  auto r = run({.calls = {{"page", R"(
      const s = document.getElementById('status');
      const seen = [s.textContent];
      await new Promise((done) => {
        const t = setInterval(() => {
          if (seen[seen.length - 1] !== s.textContent) seen.push(s.textContent);
          if (s.textContent === '✓ Sẵn sàng') { clearInterval(t); done(); }
        }, 20);
      });
      await new Promise((r) => setTimeout(r, 1000));
      return [document.title, location.href, seen, s.textContent, getComputedStyle(s).color,
              document.querySelector('.version').textContent];)"}}});
  const std::string& got = r.reports["page"];
  EXPECT_TRUE(got.starts_with(R"(ok ["Quorbin AI","quorbin://localhost/index.html",[)")) << got;
  EXPECT_TRUE(got.ends_with(R"x(],"✓ Sẵn sàng","rgb(16, 185, 129)","Quorbin AI v0.1.0"])x")) << got;
  // Whatever part of the cycle was seen, it is in order and ends with the ready line.
  const std::vector<std::string> all = {"Đang khởi động...", "Kết nối đến server...", "Chuẩn bị giao diện...",
                                        "Quorbin AI sẵn sàng!", "✓ Sẵn sàng"};
  std::string tail;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    tail = "\"" + *it + "\"" + (tail.empty() ? "" : ",") + tail;
    if (got.find("[" + tail + "]") != std::string::npos) return;
  }
  ADD_FAILURE() << "status sequence out of order: " << got;
}

}  // namespace
