// A chat turn end to end: the page in the real window opens a channel, loads a model on the
// fake llama-server and receives the pieces in order, then `done`, then the null reply; and
// a turn that fails reaches the page as an `error` message before the rejection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/harness/harness.hpp"
#include "platform/json.hpp"
#include "support/support.hpp"

namespace {

using e2e::Host;
using e2e::PageServer;
using e2e::Step;
namespace fs = std::filesystem;
namespace ts = testing_support;

// Installs the fake server as the Jan installation's llama-server; returns the model path.
std::string install_fake_server(const platform::Value& control) {
  // The engine test expects the host to report this same path as its server binary, so a link
  // placed here is what `jan_load_model` starts.
  const fs::path home = std::getenv("HOME");
  const fs::path exe = home / ".jan/engines/llama.cpp/linux-avx2-x64/llama-server";
  fs::create_directories(exe.parent_path());
  // Removing a missing link is no error, so the first test gets through too, while
  // `create_symlink` would throw if an earlier test's link were still in place.
  fs::remove(exe);  // the tests of one process share the sandbox
  fs::create_symlink(ts::binary_dir() / "tests/fakes/llama-server", exe);
  // Each call overwrites the control file, so a test gets its own replies and not those of the
  // test before. It has to be written before the host starts, since `run_page` passes its path on
  // in `FAKE_LLAMA_CONTROL`.
  ts::write_file(ts::sandbox() / "fake-control.json", control.dump());
  ts::add_stub("nvidia-smi", "#!/bin/sh\nexit 0\n");
  return (ts::sandbox() / "models/chat-model.gguf").string();
}

// The page is registered and the old log removed before the host starts. A log left behind would
// already hold `E2E done`, and the wait in the test would end at once on old results. The host is
// returned right after its launch, so the caller must wait for the log before it reads a result.
std::unique_ptr<Host> run_page(PageServer& front, const std::vector<Step>& steps) {
  front.page("/", e2e::steps_page(steps));
  std::error_code ec;
  fs::remove(Host::log_file(), ec);  // a host of an earlier test in this process wrote there
  return Host::start({.frontend_url = front.url("/"),
                      .env = {{"FAKE_LLAMA_CONTROL", (ts::sandbox() / "fake-control.json").string()},
                              {"PATH", std::getenv("PATH")}}});
}

// One turn in the page: every channel message as JSON text, then the reply or rejection.
Step chat_step(const std::string& name, const std::string& args_js) {
  // The `catch` turns a rejection into one more array entry, so a refused turn still counts as an
  // `ok` step, with a value such as `["rejected ..."]`. Messages and outcome go into one array,
  // which makes their relative order testable. `args_js` is pasted in as a JavaScript object
  // expression, and `Object.assign` adds the channel to it.
  return Step::script(name, R"(
    const got = [];
    const channel = new window.__QUORBIN__.Channel(m => got.push(JSON.stringify(m)));
    try {
      const v = await window.__QUORBIN__.invoke('jan_stream_chat', Object.assign({ channel }, )" +
                                args_js + R"());
      got.push('reply ' + JSON.stringify(v));
    } catch (e) {
      got.push('rejected ' + e);
    }
    return got;)");
}

platform::Value steps_value(const Host& host, const std::string& name) {
  auto r = host.result(name);
  if (!r || !r->starts_with("ok ")) return "not ok: " + r.value_or("<none>");
  return platform::Value::parse(r->substr(3));
}

// The blank line made by the two newlines ends one server-sent event.
std::string data(const platform::Value& chunk) { return "data: " + chunk.dump() + "\n\n"; }
platform::Value content(const std::string& text) {
  return {{"choices", platform::Value::array(
                          {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
}

// The first turn runs before the load and must be refused; the second gets the streamed pieces.
// The keep-alive comment and the closing `[DONE]` must leave no trace in what the page receives.
TEST(ChatE2E, PiecesInOrderThenDoneThenTheNullReply) {
  const fs::path request_file = ts::sandbox() / "chat-request.json";
  const std::string model = install_fake_server(
      {{"piece_delay_ms", 20},
       {"request_file", request_file.string()},
       {"sse_pieces",
        platform::Value::array(
            {data(content("Xin")), data(content(" chào")), ": keep-alive\n\n", data(content(" bạn 👋")),
             data({{"choices",
                    platform::Value::array(
                        {{{"index", 0}, {"delta", platform::Value::object()}, {"finish_reason", "stop"}}})}}),
             "data: [DONE]\n\n"})}});
  PageServer front;
  auto host = run_page(
      front,
      {
          chat_step("before-load", "{ messages: [{ role: 'user', content: 'hi' }] }"),
          Step::call("load", "jan_load_model", "{request: {model_path: " + e2e::js_quote(model) + "}}"),
          chat_step("turn",
                    "{ messages: [{ role: 'system', content: 'Ngắn gọn.' }, ['user', 'Chào', null, null]], "
                    "temperature: 0.5, maxTokens: 64 }"),
          Step::call("unload", "jan_unload_model"),
      });
  // The page logs this marker after the last step, so from here on each result is complete in the
  // log.
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done", std::chrono::seconds(90))) << host->stderr_text();
  host->screenshot("chat");

  // The single entry shows that a turn without a model is rejected with no channel message before
  // it.
  EXPECT_EQ(steps_value(*host, "before-load").dump(),
            R"(["rejected Chưa load model. Vui lòng chọn model trong Jan Mode."])");
  EXPECT_TRUE(steps_value(*host, "load").is_number_unsigned()) << host->result("load").value_or("<none>");
  EXPECT_EQ(
      steps_value(*host, "turn"),
      platform::Value::array(
          {R"({"event":"chunk","data":{"delta":"Xin"}})", R"({"event":"chunk","data":{"delta":" chào"}})",
           R"({"event":"chunk","data":{"delta":" bạn 👋"}})",
           R"({"event":"done","data":{"finish_reason":"stop","tool_calls":null}})", "reply null"}));

  // The page gave the second message as the array `['user', 'Chào', null, null]`; it must reach
  // the server in the same object form as the first, without the nulls.
  const auto body = platform::Value::parse(ts::read_file(request_file));
  EXPECT_EQ(body["messages"].dump(),
            R"([{"content":"Ngắn gọn.","role":"system"},{"content":"Chào","role":"user"}])");
  EXPECT_EQ(body["temperature"], 0.5);
  // The page's `maxTokens` goes out under the server's own spelling.
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["stream"], true);
  // The turn named no tools, so the key must be absent and not merely null.
  EXPECT_FALSE(body.contains("tools"));

  const auto log = host->log_text();
  EXPECT_NE(log.find("[Jan] 🚀 jan_stream_chat START — msgs=2"), std::string::npos);
  // The count of 4 fits the three text pieces plus the one that carries `finish_reason`.
  EXPECT_NE(log.find("[Jan] ✅ Done — chunks=4 finish=stop"), std::string::npos);
  EXPECT_EQ(log.find("Ngắn gọn."), std::string::npos) << "the conversation must not be logged";
}

TEST(ChatE2E, AFailedTurnSendsAnErrorMessageThenRejects) {
  // The load still succeeds with this control file; only the chat request is answered with status
  // 500.
  const std::string model = install_fake_server({{"chat_status", 500}, {"chat_body", "context overflow"}});
  PageServer front;
  auto host = run_page(
      front,
      {
          Step::call("load", "jan_load_model", "{request: {model_path: " + e2e::js_quote(model) + "}}"),
          chat_step("turn",
                    "{ messages: [{ role: 'user', content: 'hi' }], tools: [{ type: 'function', function: "
                    "{ name: 'f', description: 'd', parameters: { type: 'object' } } }] }"),
          chat_step("bad-args", "{ messages: [{ role: 'user' }] }"),
          Step::call("unload", "jan_unload_model"),
      });
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done", std::chrono::seconds(90))) << host->stderr_text();

  // The text joins the status code, its reason phrase and the body set above. The page must see it
  // twice, in the `error` message and in the rejection.
  const std::string text = "llama-server error 500 Internal Server Error: context overflow";
  EXPECT_EQ(steps_value(*host, "turn"),
            platform::Value::array({platform::Value({{"event", "error"}, {"data", {{"error", text}}}}).dump(),
                                    "rejected " + text}));
  // The message lacks `content`, so the call is turned down while its arguments are read, and no
  // `error` message comes first.
  EXPECT_EQ(steps_value(*host, "bad-args").dump(),
            R"(["rejected invalid args `messages` for command `jan_stream_chat`: missing field `content`"])");
}

}  // namespace
