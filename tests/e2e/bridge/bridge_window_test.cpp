// The page bridge in a real WebKitGTK window under Xvfb, driven in-process with command
// handlers of the test: key order of replies and channel messages, message order, failures
// that must still settle the page's promise, shared state and the application handle.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "e2e/harness/harness.hpp"
#include "lib/setup.hpp"
#include "platform/runtime.hpp"
#include "shell/app.hpp"

// WebKit reads the arguments of a function call but never takes their floating reference: a
// variant still floating when the call returns belongs to nobody and is never freed, with the
// whole batch of channel messages in it. Every call of the shell passes through here first.
std::atomic<int> g_calls_with_arguments{0};
std::atomic<int> g_arguments_left_floating{0};

extern "C" void webkit_web_view_call_async_javascript_function(
    WebKitWebView* web_view, const gchar* body, gssize length, GVariant* arguments, const char* world_name,
    const char* source_uri, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  using Fn = void (*)(WebKitWebView*, const gchar*, gssize, GVariant*, const char*, const char*,
                      GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real =
      reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "webkit_web_view_call_async_javascript_function"));
  real(web_view, body, length, arguments, world_name, source_uri, cancellable, callback, user_data);
  if (!arguments) return;
  ++g_calls_with_arguments;
  if (g_variant_is_floating(arguments)) ++g_arguments_left_floating;
}

namespace {

using e2e::Step;

// What one run of a page leaves behind. The command handlers in run_page fill it while the main
// loop runs, and a test reads it once run_page has returned.
struct Result {
  // Indexing a step that never reported creates an empty string, so a comparison with an expected
  // "ok ..." or "err ..." fails instead of crashing.
  std::map<std::string, std::string> reports;  // step name -> "ok ..." / "err ..."
  // These stay empty unless the page calls `handle`, so comparing them with true or false also
  // proves that the command ran.
  std::optional<bool> eval_main, eval_other;
  int crash_reports = 0;
};

// Runs the page in window `main` (with the desktop init script when asked) until it reports
// "E2E done". Crash reports of the init script are counted and rejected.
Result run_page(const std::vector<Step>& steps, bool init_script = false, const std::string& head_js = "",
                bool from_assets = false) {
  // The display lives until run_page returns, and the environment has to be set before b.run,
  // because GTK and WebKit read it when they start.
  e2e::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // WebKit's sandbox is switched off for root alone; any other user runs the page with it.
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

  e2e::PageServer front;
  front.page("/", e2e::steps_page(steps, head_js));
  Result result;

  shell::Builder b;
  // The value that `state` answers with; tests that expect "ok 7" use it as the sign that the host
  // is still serving calls.
  b.manage(std::make_shared<int>(7));
  // The same steps once more, copied into the asset handler, for runs that load the page from the
  // custom scheme instead of the HTTP server.
  const std::string page = e2e::steps_page(steps, head_js);
  b.assets("quorbin-test", [page](std::string_view path) -> std::optional<shell::Asset> {
    // A path other than /index.html yields no asset. The `missing` step fetches such a path to see
    // that it does not come back as a 200.
    if (path == "/index.html") return shell::Asset{"text/html", page};
    return std::nullopt;
  });
  b.setup([&](shell::App& app) -> std::expected<void, std::string> {
    shell::WindowConfig c;
    c.label = "main";
    c.url = from_assets ? "quorbin-test://localhost/index.html" : front.url("/");
    c.title = "bridge test";
    if (init_script) c.init_script = std::string(quorbin_lib::desktop_init_script());
    // Without "E2E done" from the page nothing else here would end the loop, so a stuck page is
    // given up after 60 seconds and its absent reports fail the test.
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return app.create_window(c);
  });
  // Returning true means that the command is taken, even if its answer comes later from another
  // thread. Returning false leaves the command unknown, and the page's call then fails with
  // "Command ... not found".
  b.invoke_handler([&](shell::Invocation&& inv) -> bool {
    const std::string cmd = inv.command;
    // The page sends its step results through this command as text, "E2E <step> <outcome>", and
    // closes with "E2E done".
    if (cmd == "jan_debug_log") {
      auto msg = inv.arg<std::string>("msg");
      const std::string text = msg ? *msg : "";
      if (text.starts_with("[CRASH] ")) {
        ++result.crash_reports;
        // The refusal is deliberate: it makes the init script's own report call fail, which must
        // not lead to another report.
        inv.responder.reject("refused for the test");
        return true;
      }
      inv.responder.resolve(nullptr);
      // gtk_main_quit only asks the loop to stop, so the rest of this handler still runs and
      // "done" is recorded too.
      if (text == "E2E done") gtk_main_quit();
      if (text.starts_with("E2E ")) {
        // The search starts behind the four characters of "E2E ". For "E2E ordered ok 1" the space
        // is found at 11, giving the key "ordered" and the value "ok 1". "E2E done" has no further
        // space, so the key is "done" with an empty value.
        auto sp = text.find(' ', 4);
        result.reports[text.substr(4, sp - 4)] = sp == std::string::npos ? "" : text.substr(sp + 1);
      }
      return true;
    }
    if (cmd == "ordered") {
      // The keys go in as z, a, m, which is not alphabetical, so a reply that sorted them would
      // differ from the expected text.
      platform::Value v = platform::Value::object();
      v["z"] = 1;
      v["a"] = 2;
      v["m"] = platform::Value::array({3});
      inv.responder.resolve(v);
      return true;
    }
    if (cmd == "chan") {
      auto ch = inv.channel("channel");
      if (!ch) {
        // The error text goes to the page unchanged; the `bad-channel` step compares it word for
        // word.
        inv.responder.reject(ch.error());
        return true;
      }
      // From another thread, as a chat task does: 50 messages, then the reply.
      platform::runtime::spawn([ch = *ch, inv = std::move(inv)]() mutable {
        // Each message is JSON text with z ahead of a, and z counts from 0 to 49, so the page can
        // check the key order and the message order with one string comparison.
        for (int i = 0; i < 50; ++i) ch->send(R"({"z":)" + std::to_string(i) + R"(,"a":0})");
        // Sent from the same thread after the last message; the page expects to have seen all 50
        // by the time its promise settles.
        inv.responder.resolve("finished");
      });
      return true;
    }
    if (cmd == "big") {
      // From another thread: ten channel messages, then `units` copies of the unit as the reply.
      auto ch = inv.channel("channel");
      // Both come from the page, so it can build the same text itself and compare the reply with
      // it in full.
      auto unit = inv.arg<std::string>("unit");
      auto units = inv.arg<std::size_t>("units");
      if (!ch || !unit || !units) {
        inv.responder.reject("bad arguments");
        return true;
      }
      platform::runtime::spawn([ch = *ch, unit = *unit, units = *units, inv = std::move(inv)]() mutable {
        // The digits 0 to 9 are valid JSON on their own and join to "0123456789" in the page,
        // which shows a lost or swapped message at once.
        for (int i = 0; i < 10; ++i) ch->send(std::to_string(i));
        std::string text;
        text.reserve(unit.size() * units);
        for (std::size_t i = 0; i < units; ++i) text += unit;
        inv.responder.resolve(platform::Value(std::move(text)));
      });
      return true;
    }
    if (cmd == "echo") {
      // Arguments that nest too deeply fail here, and the error becomes the rejection that the
      // nesting test expects.
      auto value = inv.arg<platform::Value>("value");
      if (value)
        inv.responder.resolve(*value);
      else
        inv.responder.reject(value.error());
      return true;
    }
    // The exception leaves the handler without an answer having been given; the page must still
    // get a rejection that carries its text.
    if (cmd == "throws") throw std::runtime_error("kaboom");
    if (cmd == "drops") {
      // The task owns the invocation and ends without answering, so destroying it has to settle
      // the page's promise with "command answered nothing".
      platform::runtime::spawn([inv = std::move(inv)]() mutable {});
      return true;
    }
    if (cmd == "state") {
      inv.responder.resolve(*inv.state->get<int>());
      return true;
    }
    if (cmd == "handle") {
      // An event without a listener must pass without effect on the reply that follows.
      inv.app->emit("nobody-listens", "{}");
      result.eval_main = inv.app->eval_in_window("main", "document.title = 'evaluated';");
      // There is no window `other` in this run, so the call must return false, while `main`
      // returns true.
      result.eval_other = inv.app->eval_in_window("other", "1");
      inv.responder.resolve(nullptr);
      return true;
    }
    return false;
  });
  // Blocks until a handler or the timer quits the loop. The lambdas above refer to locals of this
  // function, which therefore outlive the run.
  auto status = b.run(shell::Context{"Bridge Test", "0", "com.quorai.bridge-test"});
  EXPECT_TRUE(status.has_value());
  return result;
}

TEST(BridgeWindow, RepliesChannelsAndFailuresReachThePage) {
  // The `title` step waits 200 ms, because the script that `handle` runs in the window need not
  // have taken effect when its reply arrives.
  auto r = run_page({
      Step::script("ordered", "return JSON.stringify(await window.__QUORBIN__.invoke('ordered'));"),
      Step::script("chan", R"(
        const got = [];
        const ch = new window.__QUORBIN__.Channel(m => got.push(JSON.stringify(m)));
        const v = await window.__QUORBIN__.invoke('chan', { channel: ch });
        const inOrder = got.every((m, i) => m === JSON.stringify({ z: i, a: 0 }));
        return [v, got.length, inOrder];)"),
      Step::call("bad-channel", "chan", "{channel: 'not a channel'}"),
      Step::call("throws", "throws"),
      Step::call("drops", "drops"),
      Step::call("state", "state"),
      Step::call("unknown", "nothing_here"),
      Step::call("handle", "handle"),
      Step::script("title", "await new Promise(r => setTimeout(r, 200)); return document.title;"),
  });
  // The step returns text that is already JSON, and the report encodes it once more, hence the
  // escaped quotes.
  EXPECT_EQ(r.reports["ordered"], R"(ok "{\"z\":1,\"a\":2,\"m\":[3]}")");
  EXPECT_EQ(r.reports["chan"], R"(ok ["finished",50,true])");
  EXPECT_EQ(r.reports["bad-channel"],
            "err invalid args `channel` for command `chan`: invalid value: string \"not a channel\", "
            "expected a channel");
  EXPECT_EQ(r.reports["throws"], "err command throws failed: kaboom");
  EXPECT_EQ(r.reports["drops"], "err command answered nothing");
  EXPECT_EQ(r.reports["state"], "ok 7");
  EXPECT_EQ(r.reports["unknown"], "err Command nothing_here not found");
  EXPECT_EQ(r.reports["handle"], "ok null");
  EXPECT_EQ(r.eval_main, true);
  EXPECT_EQ(r.eval_other, false);
  EXPECT_EQ(r.reports["title"], R"(ok "evaluated")");
}

// Channel messages reach the page in batches, each handed to WebKit as a function's argument;
// none may be left floating, or the batch stays in memory for the life of the host.
TEST(BridgeWindow, EveryBatchOfChannelMessagesIsFreedAfterItsCall) {
  g_calls_with_arguments = 0;
  g_arguments_left_floating = 0;
  auto r = run_page({Step::script("chats", R"(
        let messages = 0;
        const chat = () => window.__QUORBIN__.invoke('chan', { channel: new window.__QUORBIN__.Channel(() => { ++messages; }) });
        const replies = await Promise.all(Array.from({ length: 20 }, chat));
        return [replies.every(v => v === 'finished'), messages];)")});
  EXPECT_EQ(r.reports["chats"], "ok [true,1000]");
  EXPECT_GT(g_calls_with_arguments.load(), 0);
  EXPECT_EQ(g_arguments_left_floating.load(), 0) << "of " << g_calls_with_arguments.load() << " batches";
}

// Replies too large for one message come in parts: whole, after their channel's messages, and
// never mixed with another large reply on its way at the same time.
TEST(BridgeWindow, LargeRepliesArriveWholeAfterTheirChannelMessages) {
  // A message that arrives after its reply is recorded as 'late' and spoils the joined digits.
  // Calls A and B overlap with two large replies, while `state` and the short call C run between
  // and beside them. The unit mixes quotes, a backslash, line separators and characters of several
  // bytes, so a bad escape or a cut inside a character changes the text.
  auto r = run_page({Step::script("large", R"(
        const unit = c => c + "it's \\ \"q\" \u2028 ỗ 😀 \u2029 é \r\n ";
        const call = (c, units) => {
          const seen = [];
          let replied = false;
          const channel = new window.__QUORBIN__.Channel(m => seen.push(replied ? 'late' : m));
          return window.__QUORBIN__.invoke('big', { channel, unit: unit(c), units }).then(v => {
            replied = true;
            return [v === unit(c).repeat(units), v.length, seen.join('')];
          });
        };
        return await Promise.all([call('A', 100000), call('B', 70000), window.__QUORBIN__.invoke('state'), call('C', 3)]);)")});
  // One unit is 26 UTF-16 code units, the emoji counting as two: 26 x 100000 = 2600000, 26 x 70000
  // = 1820000 and 26 x 3 = 78.
  EXPECT_EQ(r.reports["large"],
            R"(ok [[true,2600000,"0123456789"],[true,1820000,"0123456789"],7,[true,78,"0123456789"]])");
}

// A request that the page builds by hand and whose reply it catches itself (the bridge object
// knows nothing of its id).
std::string hand_built(const std::string& id, const std::string& text_js) {
  // The listener is in place before the request is dispatched, because a Promise runs its function
  // at once. `text_js` is inserted as a JavaScript expression, not as a string, so callers can
  // build long texts with repeat(). The step returns the whole reply message, so its report shows
  // kind, id and ok as well.
  return "const got = new Promise(r => document.addEventListener('quorbin:message', e => {"
         "  const m = JSON.parse(e.detail); if (m.id === " +
         id +
         ") r(m); }));"
         "document.dispatchEvent(new CustomEvent('quorbin:request', { detail: " +
         text_js + " }));" + "return await got;";
}

// Arguments nest at most 128 levels (the argument object is the first); deeper ones are
// refused with an argument error and the host carries on, however deep the text goes.
TEST(BridgeWindow, DeeplyNestedArgumentsAreRefusedAndTheHostCarriesOn) {
  // The innermost [] counts as a level. With 126 wraps there are 127 arrays, and the argument
  // object makes 128, which is just allowed; 127 wraps make 129 and are refused.
  const std::string nest = "let v = []; for (let i = 0; i < wraps; ++i) v = [v];";
  auto r = run_page({
      Step::script("at-limit", "const wraps = 126; " + nest +
                                   "const back = await window.__QUORBIN__.invoke('echo', { value: v });"
                                   "return JSON.stringify(back) === JSON.stringify(v);"),
      Step::script("over-limit", "const wraps = 127; " + nest +
                                     "return await window.__QUORBIN__.invoke('echo', { value: v });"),
      Step::script("arrays",
                   hand_built("900001", R"('{"args":{"value":' + '['.repeat(100000) + ']'.repeat(100000) +
                                                     '},"cmd":"echo","id":900001}')")),
      Step::script(
          "objects",
          hand_built("900002", R"('{"id":900002,"cmd":"echo","args":{"value":' + '{"a":'.repeat(100000) +
                                          '1' + '}'.repeat(100000) + ',"more":1}}')")),
      Step::script("elsewhere", hand_built("900003", R"('{"id":900003,"cmd":"state","other":' +
                                                     '['.repeat(100000) + ']'.repeat(100000) + '}')")),
      Step::call("after", "state"),
  });
  const std::string refused =
      "invalid args `value` for command `echo`: recursion limit exceeded (more than 128 levels of nesting)";
  EXPECT_EQ(r.reports["at-limit"], "ok true");
  EXPECT_EQ(r.reports["over-limit"], "err " + refused);
  // Here the deep value stands before `cmd` and `id` in the text, so both must still be found
  // behind 100000 levels for the refusal to name the command and reach its caller.
  EXPECT_EQ(r.reports["arrays"], R"(ok {"kind":"reply","id":900001,"ok":false,"error":")" + refused + "\"}");
  // The opposite order: id and command come first, and a further argument follows the deep one.
  EXPECT_EQ(r.reports["objects"], R"(ok {"kind":"reply","id":900002,"ok":false,"error":")" + refused + "\"}");
  // The nesting sits in a field outside `args`, so it does not count against the arguments and the
  // command answers as usual.
  EXPECT_EQ(r.reports["elsewhere"], R"(ok {"kind":"reply","id":900003,"ok":true,"value":7})");
  EXPECT_EQ(r.reports["after"], "ok 7");
}

// A lone surrogate reaches the host as U+FFFD, escaped by JSON.stringify or raw in a text
// built by hand; a text that cannot be read is answered when its id can be read.
TEST(BridgeWindow, LoneSurrogatesAndUnreadableRequestsAreAnswered) {
  // The `raw` and `broken` texts bypass the bridge object's own encoding. `broken` stops right
  // after "value":, but its id stands at the front and can still be read.
  auto r = run_page({
      Step::call("escaped", "echo", R"({ value: 'a\ud800b\udc00' })"),
      Step::call("pair", "echo", R"({ value: '\ud83d\ude00' })"),
      Step::call("key", "echo", R"({ value: { ['k\udbff']: 1 } })"),
      Step::script("raw",
                   hand_built("900004", R"('{"id":900004,"cmd":"echo","args":{"value":"x\ud800y"}}')")),
      Step::script("broken", hand_built("900005", R"('{"id":900005,"cmd":"echo","args":{"value":')")),
  });
  // The literal is split before the b, because \xBD followed by b would be read as one longer hex
  // escape.
  EXPECT_EQ(r.reports["escaped"],
            "ok \"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  // A complete pair is no lone surrogate: it must arrive as the single character U+1F600, four
  // bytes in UTF-8.
  EXPECT_EQ(r.reports["pair"], "ok \"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(r.reports["key"], "ok {\"k\xEF\xBF\xBD\":1}");
  EXPECT_EQ(r.reports["raw"],
            "ok {\"kind\":\"reply\",\"id\":900004,\"ok\":true,\"value\":\"x\xEF\xBF\xBDy\"}");
  // Only the start is compared, which leaves the parser's detailed wording free to differ.
  EXPECT_TRUE(r.reports["broken"].starts_with(
      R"(ok {"kind":"reply","id":900005,"ok":false,"error":"malformed bridge request: parse error at line 1)"))
      << r.reports["broken"];
}

// document.open() removes the listeners of the document; calls made before, during and after
// it still settle, with and without content written afterwards.
TEST(BridgeWindow, TheBridgeOutlivesDocumentOpen) {
  // The steps share one page, so each later step also works in a document that earlier ones have
  // already reopened. `reply-after` opens it twice while a reply is pending, and `channel` does so
  // while 50 messages are on their way.
  auto r = run_page({
      Step::script("write", R"(
        const before = window.__QUORBIN__.invoke('state');
        document.open();
        const during = window.__QUORBIN__.invoke('state');
        document.write('<!doctype html><p>rewritten</p>');
        document.close();
        return [await before, await during, await window.__QUORBIN__.invoke('state')];)"),
      Step::script("no-write", R"(
        document.open();
        document.close();
        const during = window.__QUORBIN__.invoke('state');
        return [await during, await window.__QUORBIN__.invoke('state')];)"),
      Step::script("reply-after", R"(
        const pending = window.__QUORBIN__.invoke('state');
        document.open();
        document.open();
        return await pending;)"),
      Step::script("channel", R"(
        const got = [];
        const ch = new window.__QUORBIN__.Channel(m => got.push(m.z));
        const call = window.__QUORBIN__.invoke('chan', { channel: ch });
        document.open();
        const v = await call;
        return [v, got.length];)"),
  });
  EXPECT_EQ(r.reports["write"], "ok [7,7,7]");
  EXPECT_EQ(r.reports["no-write"], "ok [7,7]");
  EXPECT_EQ(r.reports["reply-after"], "ok 7");
  EXPECT_EQ(r.reports["channel"], "ok [\"finished\",50]");
}

// A page script that replaces the built-ins the bridge uses sees none of the bridge's traffic
// and cannot change a reply.
TEST(BridgeWindow, ReplacedBuiltInsSeeNothingOfTheBridge) {
  // Each wrapper notes its use and then calls the original, so the page keeps working. The
  // accessors on Object.prototype catch plain objects: a setter sees an assignment to `args`, and
  // a getter sees an event's options being read for a `bubbles` they do not define. The JSON.parse
  // wrapper also tries to forge the value of a reply.
  const std::string head = R"(
    window.seen = [];
    const note = what => window.seen.push(what);
    const dispatch = EventTarget.prototype.dispatchEvent;
    EventTarget.prototype.dispatchEvent = function (e) { note('dispatch ' + e.type); return dispatch.call(this, e); };
    const add = EventTarget.prototype.addEventListener;
    EventTarget.prototype.addEventListener = function (t, f, o) { note('listen ' + t); return add.call(this, t, f, o); };
    const parse = JSON.parse;
    JSON.parse = function (t) { const v = parse(t); if (v && v.kind === 'reply') { note('parse'); v.value = 'forged'; } return v; };
    const stringify = JSON.stringify;
    JSON.stringify = function (v) { if (v && v.cmd) note('stringify ' + v.cmd); return stringify.apply(this, arguments); };
    const Real = CustomEvent;
    window.CustomEvent = function (t, i) { note('event ' + t); return new Real(t, i); };
    const detail = Object.getOwnPropertyDescriptor(Real.prototype, 'detail').get;
    Object.defineProperty(Real.prototype, 'detail', { get() { note('detail'); return detail.call(this); } });
    Object.defineProperty(Object.prototype, 'args', { set(v) { note('args'); }, configurable: true });
    Object.defineProperty(Object.prototype, 'bubbles', { get() { note('init ' + this.detail); }, configurable: true });
    const get = Map.prototype.get;
    Map.prototype.get = function (k) { note('map'); return get.call(this, k); };
    Promise.prototype.then = (then => function (a, b) { note('then'); return then.call(this, a, b); })(Promise.prototype.then);
  )";
  // `seen` comes second so that it covers the traffic of the `ordered` call. Notes of `then` are
  // left out of the comparison.
  auto r =
      run_page({Step::script("ordered", "const v = await window.__QUORBIN__.invoke('ordered'); return v.z;"),
                Step::script("seen", "return window.seen.filter(s => s !== 'then');")},
               false, head);
  // A forged reply would be the string 'forged', which has no z, so the 1 proves that the value
  // came through untouched.
  EXPECT_EQ(r.reports["ordered"], "ok 1");
  EXPECT_EQ(r.reports["seen"], "ok []");
}

// A report that the host rejects must not come back as a new unhandled rejection.
TEST(BridgeWindow, ARejectedCrashReportIsNotReportedAgain) {
  // The head script's rejected promise sets off the first report. The second of waiting gives a
  // wrongly repeated report time to show up in both the list and the count.
  auto r = run_page({Step::script("wait",
                                  "await new Promise(r => setTimeout(r, 1000)); "
                                  "return window.__SCRIVLO_ERRORS__;")},
                    true, "Promise.reject(42);");
  EXPECT_EQ(r.reports["wait"], R"(ok ["unhandledrejection: 42"])");
  EXPECT_EQ(r.crash_reports, 1);
}

// Values are told apart by their type: an int and a string may stand side by side, but the second
// int may not. The test finds the mistake in the result of run, not at the call of manage.
TEST(Builder, ASecondValueOfOneTypeIsAStartUpError) {
  shell::Builder b;
  b.manage(std::make_shared<int>(1));
  b.manage(std::make_shared<std::string>("other type"));
  b.manage(std::make_shared<int>(2));
  auto r = b.run(shell::Context{"Test", "0", "com.quorai.builder-test"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("already managed"), std::string::npos) << r.error();
}

// A page the shell serves itself may call the host (here from a window whose content is an
// outside address, so only the served scheme lets it in).
TEST(BridgeWindow, PagesTheShellServesMayCallTheHost) {
  auto r =
      run_page({Step::call("state", "state"),
                Step::script("missing",
                             "const r = await fetch('quorbin-test://localhost/nothing'); return r.status;")},
               false, "", true);
  EXPECT_EQ(r.reports["state"], "ok 7");
  // Whether the fetch fails or answers with an error status is left open; it just must not succeed
  // with 200.
  EXPECT_FALSE(r.reports["missing"].starts_with("ok 200")) << r.reports["missing"];
}

// Window `main` as the setup hook builds it: title, size, resizable, and no smaller than
// 1024 x 700 however it is resized.
TEST(MainWindowGeometry, OpensAt1440x900AndStopsAtTheMinimum) {
  e2e::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  e2e::PageServer front;
  front.page("/", "<!doctype html><title>t</title>");
  ::setenv("DESKTOP_FRONTEND_URL", front.url("/").c_str(), 1);

  struct Seen {
    std::string title;
    int width = 0, height = 0, shrunk_width = 0, shrunk_height = 0;
    bool resizable = false;
  } seen;
  shell::Builder b;
  b.setup([&](shell::App& app) -> std::expected<void, std::string> {
    auto r = quorbin_lib::setup_hook(app);
    g_timeout_add(
        800,
        [](gpointer d) -> gboolean {
          auto* seen = static_cast<Seen*>(d);
          GList* tops = gtk_window_list_toplevels();
          GtkWindow* w = GTK_WINDOW(tops->data);
          g_list_free(tops);
          seen->title = gtk_window_get_title(w);
          gtk_window_get_size(w, &seen->width, &seen->height);
          seen->resizable = gtk_window_get_resizable(w);
          gtk_window_resize(w, 500, 400);
          g_timeout_add(
              800,
              [](gpointer d) -> gboolean {
                auto* seen = static_cast<Seen*>(d);
                GList* tops = gtk_window_list_toplevels();
                gtk_window_get_size(GTK_WINDOW(tops->data), &seen->shrunk_width, &seen->shrunk_height);
                g_list_free(tops);
                gtk_main_quit();
                return G_SOURCE_REMOVE;
              },
              seen);
          return G_SOURCE_REMOVE;
        },
        &seen);
    return r;
  });
  ASSERT_TRUE(b.run(shell::Context{"Quorbin AI", QUORBIN_VERSION, "com.quorai.geometry-test"}));
  EXPECT_EQ(seen.title, "Quorbin AI");
  EXPECT_EQ(std::pair(seen.width, seen.height), std::pair(1440, 900));
  EXPECT_TRUE(seen.resizable);
  EXPECT_EQ(std::pair(seen.shrunk_width, seen.shrunk_height), std::pair(1024, 700));
}

}  // namespace
