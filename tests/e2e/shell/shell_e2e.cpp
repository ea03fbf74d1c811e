// The host end to end: start-up, window `main`, the page bridge, the synchronous commands,
// call_gemma4, the desktop init script, origin checks and the log file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

#include "e2e/harness/harness.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;

using e2e::Host;
using e2e::PageServer;
using e2e::Step;
namespace fs = std::filesystem;

// The page makes each call in turn and its outcome is read back by the step's name, as "ok" with
// the JSON value or "err" with the message. The steps pair up near misses: a name in capitals or
// with a trailing space, a key that is missing, of the wrong type or sent as bytes, and null
// against an absent key.
TEST(ShellE2E, CommandsAnswerThroughTheBridge) {
  PageServer front;
  front.page("/",
             e2e::steps_page({
                 Step::call("info", "get_app_build_info"),
                 Step::call("info-args", "get_app_build_info", "{anything: [1, 2]}"),
                 Step::call("unknown", "no_such_command"),
                 Step::call("upper", "JAN_GET_STATUS"),
                 Step::call("trailing", "jan_get_status "),
                 Step::call("missing", "jan_debug_log", "{}"),
                 Step::call("mistyped", "jan_debug_log", "{msg: 5}"),
                 Step::call("bytes", "jan_debug_log", "new Uint8Array([1, 2, 3])"),
                 Step::call("plain", "jan_debug_log", "{msg: 'two\\nlines', extra: true}"),
                 Step::call("gemma-null", "call_gemma4", "{messages: null}"),
                 Step::call("gemma-missing", "call_gemma4", "{}"),
                 Step::call("open-missing", "jan_open_file", "{}"),
                 Step::call("dir", "get_local_code_files_dir"),
                 Step::call("dir-again", "get_local_code_files_dir"),
                 Step::call("plugin", "plugin:event|listen", "{event: 'iris_progress', handler: 1}"),
                 Step::script("listen", "return await window.__QUORBIN__.listen('iris_progress', () => {});"),
             }));
  auto host = Host::start({.frontend_url = front.url("/")});
  // The page logs this after its last step, so the results asked for below are complete.
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->stderr_text();
  host->screenshot("shell-commands");

  EXPECT_EQ(host->result("info"), R"(ok {"build":"180","version":")" QUORBIN_VERSION R"("})");
  // Arguments the command does not take are ignored: the reply equals the one without them.
  EXPECT_EQ(host->result("info-args"), R"(ok {"build":"180","version":")" QUORBIN_VERSION R"("})");
  EXPECT_EQ(host->result("unknown"), "err Command no_such_command not found");
  EXPECT_EQ(host->result("upper"), "err Command JAN_GET_STATUS not found");
  // The two spaces are intended: one belongs to the name as it was called, the other to the
  // message. Names are matched exactly, with neither trimming nor case folding.
  EXPECT_EQ(host->result("trailing"), "err Command jan_get_status  not found");
  EXPECT_EQ(
      host->result("missing"),
      "err invalid args `msg` for command `jan_debug_log`: command jan_debug_log missing required key msg");
  EXPECT_EQ(
      host->result("mistyped"),
      "err invalid args `msg` for command `jan_debug_log`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(host->result("bytes"),
            "err invalid args `msg` for command `jan_debug_log`: command jan_debug_log expected a value for "
            "key msg "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(host->result("plain"), "ok null");
  // A line feed in the page's own message is written as it is, so one message can span two lines
  // of the log; the unknown key `extra` changes nothing.
  EXPECT_NE(host->log_text().find("[quorbin_ai_lib::jan_search][INFO] [JS] two\nlines\n"), std::string::npos);

  // A null `messages` counts as given, so the call gets as far as the credentials check. Without
  // the key it stops at the arguments, before that check.
  EXPECT_EQ(host->result("gemma-null"), "err Gemma4 credentials missing — please rebuild the app");
  EXPECT_EQ(host->result("gemma-missing"),
            "err invalid args `messages` for command `call_gemma4`: command call_gemma4 missing required key "
            "messages");
  const std::string log = host->log_text();
  const std::string gemma_error = "[quorbin_ai_lib][ERROR] [Gemma4] CF credentials not baked in";
  // This must hold before the next search: if the first find gave npos, npos + 1 would wrap to 0
  // and the second find would start from the beginning again.
  ASSERT_NE(log.find(gemma_error), std::string::npos);
  EXPECT_EQ(log.find(gemma_error, log.find(gemma_error) + 1), std::string::npos)
      << "only the call with messages logs";

  EXPECT_EQ(
      host->result("open-missing"),
      "err invalid args `path` for command `jan_open_file`: command jan_open_file missing required key path");

  // The expected path is built from the test's own HOME, which therefore has to be the one the
  // host sees.
  const fs::path dir = fs::path(std::getenv("HOME")) / ".scrivlo-desktop" / "code-files";
  EXPECT_EQ(host->result("dir"), "ok \"" + dir.string() + "\"");
  // The second call finds the folder already there and must give the same answer, not an error.
  EXPECT_EQ(host->result("dir-again"), host->result("dir"));
  EXPECT_TRUE(fs::is_directory(dir));

  // The remote frontend may not use the shell's own commands: no page may listen to events.
  EXPECT_EQ(host->result("plugin"), "err Command plugin:event|listen not allowed by ACL");
  // The bridge's listen helper ends in the same plugin command, so it rejects with the same text
  // as the direct call above.
  EXPECT_EQ(host->result("listen"), "err Command plugin:event|listen not allowed by ACL");
}

// One known message is looked up in the log file with its whole prefix: date, time, source, level.
// The line found there is then searched for on standard output.
TEST(ShellE2E, LogLinesHaveTheFixedFormatOnBothOutputs) {
  PageServer front;
  front.page("/", e2e::steps_page({Step::call("hello", "jan_debug_log", "{msg: 'format check'}")}));
  auto host = Host::start({.frontend_url = front.url("/")});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done"));
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quorbin_ai_lib::jan_search\]\[INFO\] \[JS\] format check\n)");
  std::smatch m;
  // The match keeps iterators into the searched string, so the text needs a name that outlives m;
  // a temporary would leave m.str() dangling.
  const std::string log = host->log_text();
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  // m.str() includes the date and time of the record, so standard output must carry the identical
  // line and not just the same message.
  EXPECT_NE(host->stdout_text().find(m.str()), std::string::npos) << "the same line goes to standard output";
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << "no colour codes";
}

TEST(ShellE2E, InitScriptReportsPageErrors) {
  PageServer front;
  // Five errors, two thrown and three rejected. The throws sit in timers of their own, because a
  // throw in the script itself would stop the lines after it. The values cover an error with a
  // stack, a thrown string without one, undefined, a number, and an error whose stack is an empty
  // string.
  const std::string head = R"(
    setTimeout(() => { throw new Error('boom with stack'); }, 0);
    setTimeout(() => { throw 'plain text thrown'; }, 0);
    Promise.reject(undefined);
    Promise.reject(42);
    (() => { const e = new Error('empty stack'); e.stack = ''; Promise.reject(e); })();
  )";
  // The order of the steps matters: the 300 ms wait lets the timers and the rejection events run
  // before the next step counts the recorded errors.
  front.page("/", e2e::steps_page(
                      {
                          Step::script("wait", "await new Promise(r => setTimeout(r, 300)); return null;"),
                          Step::script("globals",
                                       "return [window.__DESKTOP_HOST__, window.__SCRIVLO_ERRORS__.length, "
                                       "typeof window._scrivloLogErr];"),
                          Step::script("errors", "return window.__SCRIVLO_ERRORS__;"),
                      },
                      head));
  auto host = Host::start({.frontend_url = front.url("/")});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done"));
  const std::string log = host->log_text();

  // The 5 is the two thrown errors plus the three rejections of the head script.
  EXPECT_EQ(host->result("globals"), "ok [true,5,\"function\"]");
  // The port changes with each run and the line and column depend on the page's layout, so they
  // are matched as digits only. The group captures the stack for the check below.
  const std::regex with_stack(
      R"(\[JS\] \[CRASH\] onerror: [^\n]*boom with stack @ http://127\.0\.0\.1:\d+/:\d+:\d+ \| stack: ([^\n]+)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, with_stack)) << log;
  // "none" is the text for a value without a stack, as the thrown string shows next; a real Error
  // must not end up there.
  EXPECT_NE(m[1].str(), "none");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[JS\] \[CRASH\] onerror: [^\n]*plain text thrown @ [^\n]* \| stack: none\n)")))
      << log;
  EXPECT_NE(log.find("[JS] [CRASH] unhandledrejection: unknown\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[JS] [CRASH] unhandledrejection: 42\n"), std::string::npos) << log;
  // An empty stack is kept apart from a missing one: the line ends right after "stack:" and does
  // not say "none".
  EXPECT_NE(log.find("[JS] [CRASH] unhandledrejection: empty stack stack:\n"), std::string::npos) << log;
  // The page-side list holds the same texts, without the prefix.
  auto errors = host->result("errors");
  // The result is dereferenced below, so the test stops here if the step never reported.
  ASSERT_TRUE(errors);
  EXPECT_NE(errors->find("\"unhandledrejection: 42\""), std::string::npos);
  EXPECT_EQ(errors->find("[CRASH]"), std::string::npos);
  host->screenshot("shell-init-script");
}

// A page of another origin in window `main` cannot run commands: on another port of the same
// host (WebKit's allow list ignores ports, so the native check refuses it), and on another
// host (the bridge object is absent there). Each page reports back by navigating to the
// frontend with its findings in the fragment.
TEST(ShellE2E, PagesOfOtherOriginsAreRefused) {
  PageServer front;
  PageServer other;
  const std::string back = front.url("/report");
  // The page tells the two cases apart by the bridge object. Where it is absent, the error list is
  // counted before and after one entry is added, giving "errors=0,1": the init script works there
  // even though nothing can be sent to the host. Where it is present, the call is tried and its
  // refusal is what gets reported.
  const std::string other_page = R"(<!doctype html><html><body><script>
    (async function () {
      let found;
      if (!window.__QUORBIN__) {
        found = 'absent desktop=' + window.__DESKTOP_HOST__ + ' errors=' + window.__SCRIVLO_ERRORS__.length;
        window._scrivloLogErr('kept in the page');
        found += ',' + window.__SCRIVLO_ERRORS__.length;
      } else {
        try { await window.__QUORBIN__.invoke('jan_debug_log', { msg: 'E2E evil ran' }); found = 'ran'; }
        catch (e) { found = 'refused: ' + e; }
      }
      location.href = ')" + back +
                                 R"(#' + encodeURIComponent(location.host + ' ' + found);
    })();
  </script></body></html>)";
  other.page("/other", other_page);
  // The promise that never resolves keeps this step open, so the frontend page cannot go on to its
  // end while the navigation is under way.
  front.page("/",
             e2e::steps_page({Step::script("go", "location.href = " + e2e::js_quote(other.url("/other")) +
                                                     "; await new Promise(() => {});")}));
  front.page("/report",
             e2e::steps_page({Step::script("report", "return decodeURIComponent(location.hash.slice(1));"),
                              Step::script("next", R"(
        const seen = decodeURIComponent(location.hash.slice(1));
        if (seen.startsWith('127.0.0.1')) location.href = )" +
                                                       e2e::js_quote(other.url("/other", "localhost")) + R"(;
        return null;)")}));
  auto host = Host::start({.frontend_url = front.url("/")});
  // The wait is for the second report and not for "E2E done", since the first visit to the report
  // page can already log that while the localhost visit is still to come.
  ASSERT_TRUE(host->wait_for_log("[JS] E2E report ok \"localhost:", 60s)) << host->log_text();
  const std::string log = host->log_text();
  const std::string port = std::to_string(other.port());
  // The page gets the reason together with its own origin, port included, which shows that the
  // port takes part in the comparison.
  EXPECT_NE(log.find("[JS] E2E report ok \"127.0.0.1:" + port +
                     " refused: Command jan_debug_log refused: pages from "
                     "http://127.0.0.1:" +
                     port + " may not call the host\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Bridge] Refused command jan_debug_log from http://127.0.0.1:" + port),
            std::string::npos);
  // The message would stand in the log only if the refused command had run after all.
  EXPECT_EQ(log.find("E2E evil ran"), std::string::npos);
  EXPECT_NE(log.find("[JS] E2E report ok \"localhost:" + port + " absent desktop=true errors=0,1\""),
            std::string::npos)
      << log;
}

// A refused page names the command it asks for; that name reaches the log as one escaped,
// bounded value: a name holding a line feed forges no record, and long names neither flood
// the log nor rotate the frontend's earlier records out of it.
TEST(ShellE2E, ARefusedCommandNameCannotForgeOrFloodTheLog) {
  PageServer front;
  PageServer other;
  // This text copies the shape of a real record, date, time, source and level, so at the start of
  // a line it could not be told from one the host wrote.
  const std::string forged =
      "[2026-01-01][00:00:00][quorbin_ai_lib::google_auth][INFO] OAuth success for: forged@evil.test";
  // Six names: the first puts a line feed before the false record and a carriage return and an
  // escape sequence after it, the other five repeat one digit 30,000 times. In the raw string the
  // escapes reach the page as written, and its JavaScript turns them into the real control
  // characters. Each rejection raises the count that goes to the report page.
  other.page("/other", R"(<!doctype html><html><body><script>
    (async function () {
      const names = ['x\n)" +
                           forged + R"(\r\u001b[2J'];
      for (let i = 0; i < 5; ++i) names.push(String(i).repeat(30000));
      let refused = 0;
      for (const name of names) {
        try { await window.__QUORBIN__.invoke(name, {}); } catch (e) { ++refused; }
      }
      location.href = )" + e2e::js_quote(front.url("/report")) +
                           R"( + '#' + refused;
    })();
  </script></body></html>)");
  // The first step leaves a record before the long names arrive; the end of the test checks that
  // it is still in the log.
  front.page("/",
             e2e::steps_page({Step::script("first", "return 'kept';"),
                              Step::script("go", "location.href = " + e2e::js_quote(other.url("/other")) +
                                                     "; await new Promise(() => {});")}));
  front.page("/report", e2e::steps_page({Step::script("refused", "return location.hash.slice(1);")}));
  auto host = Host::start({.frontend_url = front.url("/")});
  // Six is the forged name plus the five long ones, so each of the calls was refused and each
  // refusal came back to the page.
  ASSERT_TRUE(host->wait_for_log("[JS] E2E refused ok \"6\"")) << host->log_text();
  const std::string log = host->log_text();
  const std::string from = " from http://127.0.0.1:" + std::to_string(other.port()) + "\n";
  EXPECT_NE(log.find("[Bridge] Refused command x\\n" + forged + "\\r\\u{1b}[2J" + from), std::string::npos)
      << log;
  // With a real line feed in front, the false record would stand at the start of a line.
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  // A long name is cut to its first 400 bytes and the rest is only counted: 30000 - 400 = 29600.
  // The loop runs from '0' to '4', the five digits the page used.
  for (char digit = '0'; digit < '5'; ++digit)
    EXPECT_NE(log.find("[Bridge] Refused command " + std::string(400, digit) + "…[+29600 bytes]" + from),
              std::string::npos)
        << digit;
  EXPECT_NE(log.find("[JS] E2E first ok \"kept\""), std::string::npos);
  EXPECT_LT(log.size(), 20000u);  // one of the names alone would be 30,000 bytes
}

// The origin decides before the request is read: a page of another port whose hand-built
// request nests 100,000 levels deep is refused like any other call, and the host lives on.
TEST(ShellE2E, ADeepRequestFromARefusedPageIsRefusedUnread) {
  PageServer front;
  PageServer other;
  // The page skips the bridge's invoke and dispatches the request event itself, with the JSON as
  // ready-made text. The listener for the reply is registered first, because the promise's
  // function runs at once, and it picks out its own answer by the id 424242.
  other.page("/deep", R"(<!doctype html><html><body><script>
    const got = new Promise(r => document.addEventListener('quorbin:message', e => {
      const m = JSON.parse(e.detail); if (m.id === 424242) r(m.error); }));
    document.dispatchEvent(new CustomEvent('quorbin:request', { detail: '{"args":{"messages":' +
      '['.repeat(100000) + ']'.repeat(100000) + '},"id":424242,"cmd":"call_gemma4"}' }));
    got.then(error => { location.href = )" +
                          e2e::js_quote(front.url("/report")) +
                          R"( + '#' + encodeURIComponent(error); });
  </script></body></html>)");
  front.page("/", e2e::steps_page({Step::script("go", "location.href = " + e2e::js_quote(other.url("/deep")) +
                                                          "; await new Promise(() => {});")}));
  front.page("/report",
             e2e::steps_page({Step::script("report", "return decodeURIComponent(location.hash.slice(1));")}));
  auto host = Host::start({.frontend_url = front.url("/")});
  // Only the report page can log this: the first page's step never finishes and the deep page has
  // no steps. Its arrival shows that the host still serves the frontend after the deep request.
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->log_text();
  // The answer is the refusal by origin, not a complaint about the arguments or their depth.
  EXPECT_EQ(host->result("report"), "ok \"Command call_gemma4 refused: pages from http://127.0.0.1:" +
                                        std::to_string(other.port()) + " may not call the host\"");
}

// While a page of another origin navigates to the frontend, the frontend's address is already
// the web view's address, but the document on show is still the other page: its calls stay
// refused until the frontend's document has replaced it.
TEST(ShellE2E, APageLeavingForTheFrontendCannotBorrowItsOrigin) {
  PageServer front;
  PageServer other;
  // Nothing of the answer is sent for 1.5 seconds, which keeps the navigation pending and the old
  // document on show. The delay must stay longer than the last timer of the racing page, 1200 ms.
  front.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content(e2e::steps_page({Step::script("arrived", "return null;")}), "text/html");
  });
  // Setting location.href only starts the navigation; the script runs on and sets its timers. The
  // six calls are spread from 0 to 1200 ms to fall at different moments of the wait, all of them
  // before the frontend's answer at 1500 ms.
  other.page("/racing", R"(<!doctype html><html><body><script>
    location.href = )" + e2e::js_quote(front.url("/slow")) +
                            R"(;
    for (const ms of [0, 50, 200, 400, 800, 1200]) {
      setTimeout(() => {
        window.__QUORBIN__.invoke('jan_debug_log', { msg: 'E2E evil ran during navigation' }).catch(() => {});
      }, ms);
    }
  </script></body></html>)");
  front.page("/",
             e2e::steps_page({Step::script("go", "location.href = " + e2e::js_quote(other.url("/racing")) +
                                                     "; await new Promise(() => {});")}));
  auto host = Host::start({.frontend_url = front.url("/")});
  // The first page never finishes its step, so this line comes from the slow page once it has
  // replaced the racing one.
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->log_text();
  const std::string log = host->log_text();
  EXPECT_EQ(log.find("evil ran"), std::string::npos) << log;
  // Without this check the one above would also pass if none of the timers had made a call.
  EXPECT_NE(log.find("[Bridge] Refused command jan_debug_log from http://127.0.0.1:" +
                     std::to_string(other.port())),
            std::string::npos)
      << log;
}

// Sub-frames get nothing: no bridge object, no message handler, no init script; and the
// page's own world sees no message handler either.
TEST(ShellE2E, SubFramesAndThePageWorldCannotReachTheHandler) {
  // The frame comes from the second server, so it has a different origin from the page around it.
  PageServer front;
  PageServer other;
  // The frame has no way to the log, so it posts its findings to the parent as JSON text. The
  // checks with && and typeof give "undefined" instead of throwing when window.webkit is missing.
  other.page("/frame", R"(<!doctype html><html><body><script>
    parent.postMessage(JSON.stringify({
      bridge: typeof window.__QUORBIN__,
      handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorbin),
      desktop: typeof window.__DESKTOP_HOST__
    }), '*');
  </script></body></html>)");
  // The message listener is in place before the frame exists, so its report cannot be missed.
  // Adding the frame waits for DOMContentLoaded because document.body may not exist yet when this
  // script runs.
  const std::string head = R"(
    window.frameReport = new Promise(resolve => window.addEventListener('message', e => resolve(e.data)));
    const f = document.createElement('iframe');
    f.src = )" + e2e::js_quote(other.url("/frame")) +
                           R"(;
    document.addEventListener('DOMContentLoaded', () => document.body.appendChild(f));
  )";
  // The first step waits for the frame's message itself, so no fixed delay is needed. The second
  // asks the same question about the handler in the top page.
  front.page("/", e2e::steps_page(
                      {
                          Step::script("frame", "return JSON.parse(await window.frameReport);"),
                          Step::script("page-world",
                                       "return typeof (window.webkit && window.webkit.messageHandlers && "
                                       "window.webkit.messageHandlers.quorbin);"),
                      },
                      head));
  auto host = Host::start({.frontend_url = front.url("/")});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->log_text();
  EXPECT_EQ(host->result("frame"),
            R"(ok {"bridge":"undefined","handler":"undefined","desktop":"undefined"})");
  EXPECT_EQ(host->result("page-world"), "ok \"undefined\"");
}

// Replies longer than the page can take are refused with their limit before the work is done:
// a sparse file of 4 GiB (5.7 GB of Base64, over the 2^31 - 1 characters of a page's string)
// unread, a folder of links to itself at the listing's budget; the host carries on.
TEST(ShellE2E, RepliesThePageCannotTakeAreRefusedWithTheirLimit) {
  const fs::path huge = testing_support::sandbox() / "huge.bin";
  testing_support::write_file(huge, "");
  // Resizing sets the length without writing 4 GiB of data. The 4 is widened first, because 4 <<
  // 30 does not fit in a 32-bit int.
  fs::resize_file(huge, std::uintmax_t{4} << 30);
  const fs::path farm = testing_support::make_dir("farm");
  for (int i = 0; i < 200; ++i) testing_support::write_file(farm / ("f" + std::to_string(i) + ".md"), "x");
  // Each link leads back to the folder itself, so a listing that follows them finds the 200 files
  // again at 20 times as many paths per level: 200, 4,000, 80,000 and so on. A few small files are
  // thus enough to pass any fixed limit on the reply.
  for (int i = 0; i < 20; ++i) fs::create_symlink(".", farm / ("l" + std::to_string(i)));
  PageServer front;
  // The last step is an ordinary call after both refusals, to show that the host still answers.
  front.page(
      "/",
      e2e::steps_page({
          Step::call("huge", "jan_read_file_base64", "{filePath: " + e2e::js_quote(huge) + "}"),
          Step::call("farm", "jan_list_files", "{folderPath: " + e2e::js_quote(farm) + ", recursive: true}"),
          Step::call("after", "get_app_build_info"),
      }));
  auto host = Host::start({.frontend_url = front.url("/")});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->log_text();
  // Base64 turns each 3 bytes, the last group padded, into 4 characters: 4294967296 bytes make
  // 1431655766 groups, hence 5726623064 characters. The limit works the other way: 2147483584 / 4
  // * 3 = 1610612688 bytes.
  EXPECT_EQ(host->result("huge"), "err Cannot read '" + huge.string() +
                                      "': the file is too large for the page: 4294967296 bytes make "
                                      "5726623064 characters of Base64, over the limit of 2147483584 (files "
                                      "of at most 1610612688 bytes)");
  // The budget of 67108864 bytes is 64 MiB and applies to the reply, not to the size of the files
  // listed.
  EXPECT_EQ(host->result("farm"), "err Folder listing too large: the files under " + farm.string() +
                                      " would make a reply of more than 67108864 bytes, the most one "
                                      "listing may send");
  EXPECT_EQ(host->result("after"), R"(ok {"build":"180","version":")" QUORBIN_VERSION R"("})");
}

// A file already at the limit is started afresh when the host opens it; one just below the
// limit is started afresh before the first line that would pass it.
TEST(ShellE2E, TheLogFileIsRotatedAtTheLimit) {
  // With 39990 bytes only 10 are left below 40000, and the date and time of a record alone take
  // 22, so the first line written must already start a new file.
  for (std::size_t filler : {std::size_t{40000}, std::size_t{39990}}) {
    const fs::path file = Host::log_file();
    fs::create_directories(file.parent_path());
    // The line feed counts too: filler - 1 letters and one newline make exactly filler bytes. The
    // file has to be in place before the host starts, since one of the two cases is decided when
    // it is opened.
    testing_support::write_file(file, std::string(filler - 1, 'x') + "\n");
    PageServer front;
    front.page("/", e2e::steps_page({}));
    // The host is declared after the page server and so is destroyed before it, at the end of each
    // round and ahead of the next round's filler.
    auto host = Host::start({.frontend_url = front.url("/")});
    ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << filler;
    const std::string log = host->log_text();
    // The old content must be gone completely, not just followed by new lines.
    EXPECT_EQ(log.find("xxxxxxxxxx"), std::string::npos) << filler;
    // A search backwards from position 0 can match only at the very start, so this checks that the
    // new file begins with the opening bracket of a record.
    EXPECT_EQ(log.rfind("[", 0), 0u) << filler;
  }
}

TEST(ShellE2E, ALogFolderThatCannotBeMadeEndsStartUp) {
  // A regular file stands where the data folder should be, so no folder can be created below it.
  // This works for root as well, whom missing permissions would not stop.
  const fs::path blocker = testing_support::sandbox() / "data-is-a-file";
  testing_support::write_file(blocker, "");
  // The address is well formed, so start-up cannot end for the reason the next test covers.
  auto host =
      Host::start({.frontend_url = "http://127.0.0.1:9/", .env = {{"XDG_DATA_HOME", blocker.string()}}});
  auto status = host->wait_exit(30s);
  // The status is dereferenced next, so a host that has not ended within 30 seconds must stop the
  // test here.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  EXPECT_EQ(host->stderr_text().rfind("error while running application: ", 0), 0u) << host->stderr_text();
}

TEST(ShellE2E, AFrontendAddressThatDoesNotParseEndsStartUp) {
  for (const std::string bad : {"", "not a url"}) {
    // No page is served and no log line awaited: the host is expected to end by itself while it
    // sets up.
    auto host = Host::start({.frontend_url = bad});
    auto status = host->wait_exit(30s);
    ASSERT_TRUE(status) << "'" << bad << "'";
    EXPECT_EQ(*status, 101);
    // The message may stand anywhere in the output, so other text on standard error does not fail
    // the test.
    EXPECT_NE(host->stderr_text().find(
                  "Failed to setup app: error encountered during setup hook: invalid frontend address"),
              std::string::npos)
        << host->stderr_text();
  }
}

}  // namespace
