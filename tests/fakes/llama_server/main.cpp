// A stand-in llama-server for tests. Behaviour comes from the JSON file named by
// FAKE_LLAMA_CONTROL; without it the server is healthy at once and answers every chat
// with "Hello" in two pieces. Control keys (all optional):
//   args_file            write the arguments (without argv[0]) as a JSON array of strings
//   pid_file             write the process id
//   ready_after_ms       /health answers 503 until this long after start, then 200
//   never_ready          /health always answers 503
//   ready_file           /health answers 503 until this file exists (the test decides when)
//   health_file          append the status of each /health answer, one per line
//   exit_after_ms        exit after this long, first writing `stderr_lines` to stderr
//   exit_code            the code of that exit (default 1)
//   exit_signal          end by raising this signal instead of exiting with a code
//   stderr_lines         lines written to stderr before the early exit
//   chat_status          answer chats with this status and `chat_body` (text)
//   sse_pieces           raw strings, each written as its own chunk of a text/event-stream
//   piece_delay_ms       pause before each piece
//   drop_after_pieces    close the connection after that many pieces
//   silent_after_pieces  keep the connection open without writing after that many pieces
//   request_file         where the last chat request body is written
//   children_file        start a child and a double-forked grandchild that run until killed,
//                        and write their ids there as "<child> <grandchild>"
// Honours --port, --host and --api-key (chats need "Authorization: Bearer <key>").
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

json g_control = json::object();
const Clock::time_point g_start = Clock::now();

template <class T>
T opt(const char* key, T fallback) {
  auto it = g_control.find(key);
  if (it == g_control.end() || it->is_null()) return fallback;
  return it->get<T>();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

[[noreturn]] void exit_early() {
  std::string text;
  for (const auto& line : opt<std::vector<std::string>>("stderr_lines", {})) text += line + "\n";
  if (!text.empty()) (void)!::write(2, text.data(), text.size());
  if (auto sig = opt<int>("exit_signal", 0); sig > 0) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  std::_Exit(opt<int>("exit_code", 1));
}

std::string piece(const std::string& content) {
  json chunk = {
      {"choices",
       json::array({{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

std::vector<std::string> default_pieces() {
  json done = {
      {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}};
  return {piece("Hel"), piece("lo"), "data: " + done.dump() + "\n\n", "data: [DONE]\n\n"};
}

// Processes of the server's own that wait to be killed: one it keeps as a child, one it
// leaves behind at once (a double fork). Forked before any thread starts.
void start_children(const std::string& file) {
  int ids[2];
  if (::pipe(ids) != 0) std::_Exit(4);
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();
    }
    (void)!::write(ids[1], &grandchild, sizeof grandchild);
    std::_Exit(0);
  }
  ::waitpid(middle, nullptr, 0);
  pid_t grandchild = -1;
  (void)!::read(ids[0], &grandchild, sizeof grandchild);
  write_file(file, std::to_string(child) + " " + std::to_string(grandchild));
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string api_key;
  json args = json::array();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args.push_back(a);
    if (i + 1 < argc) {
      if (a == "--port") port = std::atoi(argv[i + 1]);
      if (a == "--host") host = argv[i + 1];
      if (a == "--api-key") api_key = argv[i + 1];
    }
  }

  if (const char* control = std::getenv("FAKE_LLAMA_CONTROL"); control && *control) {
    auto text = platform::paths::read_whole_file(control);
    if (!text) {
      std::cerr << "fake llama-server: cannot read control file " << control << ": " << text.error() << "\n";
      return 2;
    }
    try {
      g_control = json::parse(*text);
    } catch (const std::exception& e) {
      std::cerr << "fake llama-server: bad control file " << control << ": " << e.what() << "\n";
      return 2;
    }
  }
  if (auto f = opt<std::string>("args_file", ""); !f.empty()) write_file(f, args.dump());
  if (auto f = opt<std::string>("pid_file", ""); !f.empty()) write_file(f, std::to_string(::getpid()));
  if (auto f = opt<std::string>("children_file", ""); !f.empty()) start_children(f);

  if (g_control.contains("exit_after_ms")) {
    auto ms = opt<long>("exit_after_ms", 0);
    if (ms <= 0) exit_early();
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      exit_early();
    }).detach();
  }

  httplib::Server server;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    const auto ready_after = std::chrono::milliseconds(opt<long>("ready_after_ms", 0));
    const auto ready_file = opt<std::string>("ready_file", "");
    const bool ready = !opt<bool>("never_ready", false) && Clock::now() - g_start >= ready_after &&
                       (ready_file.empty() || ::access(ready_file.c_str(), F_OK) == 0);
    if (ready) {
      res.status = 200;
      res.set_content(R"({"status":"ok"})", "application/json");
    } else {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json");
    }
    if (auto f = opt<std::string>("health_file", ""); !f.empty()) {
      std::ofstream(f, std::ios::app) << res.status << "\n";
    }
  });

  server.Post("/v1/chat/completions", [api_key](const httplib::Request& req, httplib::Response& res) {
    if (auto f = opt<std::string>("request_file", ""); !f.empty()) write_file(f, req.body);
    if (!api_key.empty() && req.get_header_value("Authorization") != "Bearer " + api_key) {
      res.status = 401;
      res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                      "application/json");
      return;
    }
    if (g_control.contains("chat_status")) {
      res.status = opt<int>("chat_status", 500);
      res.set_content(opt<std::string>("chat_body", ""), "text/plain");
      return;
    }
    auto pieces =
        g_control.contains("sse_pieces") ? opt<std::vector<std::string>>("sse_pieces", {}) : default_pieces();
    const auto delay = std::chrono::milliseconds(opt<long>("piece_delay_ms", 0));
    const long drop_after = opt<long>("drop_after_pieces", -1);
    const long silent_after = opt<long>("silent_after_pieces", -1);
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream",
                                     [pieces, delay, drop_after, silent_after, next = std::size_t{0}](
                                         std::size_t, httplib::DataSink& sink) mutable {
                                       const auto sent = static_cast<long>(next);
                                       if (sent == drop_after)
                                         return false;  // connection closed without the final chunk
                                       if (sent == silent_after) {
                                         while (sink.is_writable())
                                           std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                         return false;
                                       }
                                       if (next >= pieces.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       if (delay.count() > 0) std::this_thread::sleep_for(delay);
                                       const auto& p = pieces[next++];
                                       return sink.write(p.data(), p.size());
                                     });
  });

  if (!server.bind_to_port(host, port)) {
    std::cerr << "fake llama-server: cannot listen on " << host << ":" << port << "\n";
    return 3;
  }
  server.listen_after_bind();
  return 0;
}
