// The dispatcher: the table of 32 commands, exact matching, the synchronous arms with their
// argument errors, and call_gemma4 as a task.
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/log.hpp"
#include "support/env_restore.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using quorbin_lib::RunsOn;
using testing_support::EnvRestore;
using testing_support::LogCapture;
using Line = LogCapture::Line;

// Holds the reply to one command. make() ties it to an invocation's responder, and call()
// dispatches that invocation and blocks in wait() until the responder has run, on this thread or
// on a worker. Tests that need a raw payload, an unanswered command or two commands at once use
// make() and dispatch directly.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  // The flag tells success from failure; the text is JSON on success and the plain error message
  // otherwise. It stays empty until the responder runs, which is what wait() tests for.
  std::optional<std::pair<bool, std::string>> got;
  bool wait() {
    std::unique_lock l(m);
    // The condition is checked before sleeping, so an answer given during dispatch itself is not
    // missed, and a spurious wake-up does not end the wait. After ten seconds without an answer
    // the result is false.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.has_value(); });
  }
};

shell::Invocation make(std::string command, platform::Value payload, std::shared_ptr<Answer> a) {
  shell::Invocation inv;
  inv.command = std::move(command);
  inv.payload.json = std::move(payload);
  // The responder holds its own share of the Answer. If a test gives up waiting, a late reply from
  // a worker still writes into live memory.
  inv.responder = shell::Responder([a](bool ok, std::string p) {
    std::lock_guard l(a->m);
    a->got = std::pair(ok, std::move(p));
    a->cv.notify_all();
  });
  return inv;
}

// Dispatches and waits for the answer (a task answers on a worker thread).
std::pair<bool, std::string> call(std::string command, platform::Value payload = platform::Value::object()) {
  auto a = std::make_shared<Answer>();
  // The command is copied rather than moved because the failure messages still print it.
  EXPECT_TRUE(quorbin_lib::dispatch(make(command, std::move(payload), a))) << command;
  EXPECT_TRUE(a->wait()) << command;
  // After a timeout there is nothing to read, so a failed pair stands in and the caller's
  // comparison fails instead of reading an empty optional.
  return a->got.value_or(std::pair(false, std::string("no answer")));
}

TEST(CommandTable, HoldsTheProgramsCommandsEachWhereItRuns) {
  // Only these four answer on the main thread; everything else may block and runs on a worker.
  const std::set<std::string_view> main_thread{"jan_open_file", "jan_debug_log", "get_app_build_info",
                                               "get_local_code_files_dir"};
  const std::set<std::string_view> expected{"jan_find_paths",
                                            "jan_detect_hardware",
                                            "jan_load_model",
                                            "jan_unload_model",
                                            "jan_get_status",
                                            "jan_stream_chat",
                                            "call_gemma4",
                                            "jan_list_models",
                                            "jan_list_nano_quants",
                                            "jan_check_default_model",
                                            "jan_download_model",
                                            "jan_set_serper_key",
                                            "jan_web_search",
                                            "jan_get_serper_key_status",
                                            "jan_iris_generate",
                                            "jan_list_files",
                                            "jan_read_file",
                                            "jan_read_file_base64",
                                            "jan_open_folder_dialog",
                                            "jan_open_file",
                                            "jan_debug_log",
                                            "get_local_code_files_dir",
                                            "list_local_code_files",
                                            "save_local_code_file",
                                            "read_local_code_file",
                                            "rename_local_code_file",
                                            "delete_local_code_file",
                                            "run_native_code",
                                            "check_native_runtimes",
                                            "open_html_preview",
                                            "get_app_build_info",
                                            "open_google_auth"};
  // A set swallows duplicates, so a name written twice in the list above would go unnoticed
  // without this count.
  ASSERT_EQ(expected.size(), 32u);
  const auto table = quorbin_lib::command_table();
  std::set<std::string_view> names;
  for (const auto& e : table) {
    // Duplicates in the table have to be caught on insertion, because the comparison of the two
    // sets at the end cannot see them.
    EXPECT_TRUE(names.insert(e.name).second) << "listed twice: " << e.name;
    EXPECT_NE(e.handler, nullptr) << e.name;
    EXPECT_EQ(e.runs_on, main_thread.contains(e.name) ? RunsOn::MainThread : RunsOn::Worker) << e.name;
    // Compares addresses, not contents. The table must therefore be a view of the very entries
    // that find_command searches; returning a copy would break this.
    EXPECT_EQ(quorbin_lib::find_command(e.name), &e) << e.name;
  }
  // Fails for a missing command as well as for an extra one, so adding a command means extending
  // the list and, if it answers on the main thread, the smaller set too.
  EXPECT_EQ(names, expected);
}

TEST(CommandTable, MatchesExactlyAndNothingElse) {
  // Different case, a space at either end, names cut short and names with one character too many:
  // none is normalised or matched by prefix.
  for (const char* name :
       {"JAN_GET_STATUS", "jan_get_status ", " jan_get_status", "jan_get", "Jan_debug_log", "", "call_gemma",
        "call_gemma4x", "jan_get_serper_key_status_", "plugin:event|listen", "get_local_code_files_di"}) {
    EXPECT_EQ(quorbin_lib::find_command(name), nullptr) << name;
  }
}

TEST(Dispatch, LeavesUnknownNamesUnanswered) {
  auto a = std::make_shared<Answer>();
  auto inv = make("JAN_GET_STATUS", platform::Value::object(), a);
  // std::move is only a cast, and the two checks below read the invocation afterwards. Dispatch
  // may take over its contents only once the name is known, so that the caller can still pass a
  // refused invocation on.
  EXPECT_FALSE(quorbin_lib::dispatch(std::move(inv)));
  EXPECT_FALSE(inv.responder.answered()) << "the window shell answers it";
  EXPECT_EQ(inv.command, "JAN_GET_STATUS");
}

TEST(Dispatch, BuildInfoWithAnyPayload) {
  for (auto payload : {platform::Value::object(), platform::Value::array({1}), platform::Value("x")}) {
    EXPECT_EQ(call("get_app_build_info", payload),
              std::pair(true, std::string(R"({"build":"180","version":")" QUORBIN_VERSION R"("})")));
  }
}

TEST(Dispatch, DebugLogWritesOneInfoRecordUnchanged) {
  // Set up before the calls, so that their records are collected.
  LogCapture log;
  EXPECT_EQ(call("jan_debug_log", {{"msg", "two\nlines "}, {"extra", 1}}),
            std::pair(true, std::string("null")));
  EXPECT_EQ(call("jan_debug_log", {{"msg", ""}}), std::pair(true, std::string("null")));
  const auto records = log.lines();
  ASSERT_EQ(records.size(), 2u);
  // The message is passed on with its newline and trailing space, behind the "[JS] " prefix. The
  // extra key leaves no trace in the record.
  EXPECT_EQ(records[0], (Line{platform::log::Level::Info, "quorbin_ai_lib::jan_search", "[JS] two\nlines "}));
  EXPECT_EQ(records[1].message, "[JS] ");
}

TEST(Dispatch, ArgumentErrorsOfTheSynchronousArms) {
  LogCapture log;
  // The common start of the four errors for this command; each case adds only its own reason.
  const std::string dbg = "invalid args `msg` for command `jan_debug_log`: ";
  struct Case {
    std::string command;
    platform::Value payload;
    std::string error;
  } cases[] = {
      {"jan_debug_log", platform::Value::object(), dbg + "command jan_debug_log missing required key msg"},
      {"jan_debug_log", {{"msg", 5}}, dbg + "invalid type: integer `5`, expected a string"},
      {"jan_debug_log", {{"msg", nullptr}}, dbg + "invalid type: null, expected a string"},
      {"jan_debug_log", platform::Value::array({"hi"}),
       dbg + "command jan_debug_log missing required key msg"},
      {"jan_open_file", platform::Value::object(),
       "invalid args `path` for command `jan_open_file`: command jan_open_file missing required key path"},
      {"jan_open_file",
       {{"path", true}},
       "invalid args `path` for command `jan_open_file`: invalid type: boolean `true`, expected a string"},
  };
  // A null value is reported as a wrong type, while an absent key is reported as missing. An array
  // is never read by position, so ["hi"] counts as lacking the key.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.payload), std::pair(false, c.error)) << c.payload.dump();
  }
  EXPECT_TRUE(log.lines().empty()) << "nothing is logged for a refused call";
}

TEST(Dispatch, BytesPayloadIsAnArgumentError) {
  auto a = std::make_shared<Answer>();
  auto inv = make("jan_debug_log", nullptr, a);
  // The raw bytes take the place of the JSON value. They have no keys to look up, and the error
  // says so instead of calling the key missing.
  inv.payload.raw = "bytes";
  ASSERT_TRUE(quorbin_lib::dispatch(std::move(inv)));
  ASSERT_TRUE(a->wait());
  EXPECT_EQ(a->got->second,
            "invalid args `msg` for command `jan_debug_log`: command jan_debug_log expected a value for key "
            "msg but "
            "the IPC call used a bytes payload");
}

TEST(Dispatch, OpenFileAnswersTheOpenersVerdict) {
  const fs::path args = testing_support::sandbox() / "opener-args";
  // The stub stores its first argument without adding a newline, so the file can be compared
  // exactly, and exits with 4 when the path contains "missing".
  testing_support::add_stub("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + args.string() +
                                            "'\ncase \"$1\" in *missing*) exit 4;; esac\nexit 0\n");
  EnvRestore keep_path("PATH");
  // PATH holds the stub folder alone, so no real opener can start. The script still works, since
  // it names its shell by full path and otherwise uses only commands built into that shell.
  testing_support::set_path(testing_support::stub_bin().string());
  EXPECT_EQ(call("jan_open_file", {{"path", "/docs/report one.pdf"}}), std::pair(true, std::string("null")));
  // Read as soon as the answer is in, so the opener has to have run before the command replies.
  // The space in the name shows that the path arrives as one argument.
  EXPECT_EQ(testing_support::read_file(args), "/docs/report one.pdf");
  auto failed = call("jan_open_file", {{"path", "/docs/missing.pdf"}});
  EXPECT_FALSE(failed.first);
  EXPECT_TRUE(failed.second.starts_with("Failed to open file '/docs/missing.pdf': ")) << failed.second;
}

TEST(Dispatch, CodeFilesDirIsCreatedOnceAndAnsweredAsText) {
  const fs::path dir = fs::path(std::getenv("HOME")) / ".scrivlo-desktop" / "code-files";
  // The test needs a home without this folder. It stops here otherwise, because an existing folder
  // would make the creation check below meaningless.
  ASSERT_FALSE(fs::exists(dir.parent_path()));
  // The path is answered as a JSON string, so the expected text includes the quotes and any
  // escaping.
  const auto expected = std::pair(true, platform::Value(dir.string()).dump());
  EXPECT_EQ(call("get_local_code_files_dir"), expected);
  EXPECT_TRUE(fs::is_directory(dir));
  // A file placed between the two calls shows that the second one leaves an existing folder's
  // contents alone.
  testing_support::write_file(dir / "kept.json", "{}");
  EXPECT_EQ(call("get_local_code_files_dir"), expected);
  EXPECT_TRUE(fs::exists(dir / "kept.json"));
}

TEST(Dispatch, CodeFilesDirFailures) {
  EnvRestore keep_home("HOME");
  // Copied into a path before HOME is changed further down; the guard above puts the variable back
  // at the end.
  const fs::path home = std::getenv("HOME");
  // A plain file where the folder should be is taken as it is.
  fs::create_directories(home / ".scrivlo-desktop");
  testing_support::write_file(home / ".scrivlo-desktop" / "code-files", "not a folder");
  EXPECT_EQ(call("get_local_code_files_dir").first, true);
  // A file where a parent should be: the folder cannot be made.
  const fs::path other = testing_support::make_dir("home2");
  ::setenv("HOME", other.c_str(), 1);
  // With a plain file in the parent's place, creating the folder below it fails with error 20 on
  // Linux, and that system text becomes part of the answer.
  testing_support::write_file(other / ".scrivlo-desktop", "file");
  EXPECT_EQ(
      call("get_local_code_files_dir"),
      std::pair(false, std::string("Cannot create code-files directory: Not a directory (os error 20)")));
}

// An argument of 50 MB comes back in an error as its first 256 bytes and "…".
TEST(Dispatch, ErrorsQuoteALongArgumentCut) {
  const std::string big(std::size_t{50} << 20, 'i');
  const std::string cut = big.substr(0, 256) + "\u2026";
  struct Case {
    std::string command;
    platform::Value payload;
    std::string error;
  } cases[] = {
      {"read_local_code_file", {{"id", big}}, "File not found: " + cut},
      {"rename_local_code_file", {{"id", big}, {"newName", "n"}}, "File not found: " + cut},
      {"run_native_code",
       {{"language", big}, {"code", ""}},
       "Unsupported language on desktop: '" + cut + "'"},
  };
  for (auto& c : cases) {
    const auto got = call(c.command, std::move(c.payload));
    EXPECT_FALSE(got.first) << c.command;
    EXPECT_EQ(got.second.size(), c.error.size()) << c.command;
    EXPECT_TRUE(got.second == c.error) << c.command << ": " << got.second.substr(0, 300);
  }
}

TEST(Dispatch, CallGemma4AlwaysFailsAfterItsErrorRecord) {
  LogCapture log;
  const std::string logged =
      "[Gemma4] CF credentials not baked in — rebuild with NEXT_PUBLIC_CLOUDFLARE_ACCOUNT_ID and "
      "NEXT_PUBLIC_CLOUDFLARE_WORKER_AI_API_KEY in .env.local";
  // Null, an empty list and a real message all lead to the same failure: the key has to be
  // present, but its content is not examined.
  const platform::Value inputs[] = {nullptr, platform::Value::array(),
                                    platform::Value::array({{{"role", "user"}, {"content", "hi"}}})};
  for (const auto& messages : inputs) {
    EXPECT_EQ(call("call_gemma4", {{"messages", messages}}),
              std::pair(false, std::string("Gemma4 credentials missing — please rebuild the app")));
  }
  auto records = log.lines();
  ASSERT_EQ(records.size(), 3u);
  // The record names the build variables, while the caller receives only the shorter sentence, so
  // both texts are pinned separately.
  for (const auto& r : records) EXPECT_EQ(r, (Line{platform::log::Level::Error, "quorbin_ai_lib", logged}));

  EXPECT_EQ(
      call("call_gemma4", {{"other", 1}}),
      std::pair(false, std::string("invalid args `messages` for command `call_gemma4`: command call_gemma4 "
                                   "missing required key messages")));
  // The missing key is refused before the command does its work, so the count stays at the three
  // records from the loop.
  EXPECT_EQ(log.lines().size(), 3u) << "no record for a refused call";
}

// Arguments are looked up by key alone: a task ignores keys it does not read, and one
// without arguments ignores its payload entirely, raw bytes included.
TEST(Dispatch, TasksIgnoreWhatTheyDoNotRead) {
  const std::string no_key = R"({"has_key":false,"masked":""})";
  for (auto payload : {platform::Value::object(), platform::Value::array({1, 2}), platform::Value("text"),
                       platform::Value(nullptr), platform::Value{{"key", "abcdefghijk"}}}) {
    // The last payload even carries a key, yet the answer still reports that none is set.
    EXPECT_EQ(call("jan_get_serper_key_status", payload), std::pair(true, no_key)) << payload.dump();
  }
  auto a = std::make_shared<Answer>();
  auto raw = make("jan_get_serper_key_status", nullptr, a);
  raw.payload.raw = "bytes";
  ASSERT_TRUE(quorbin_lib::dispatch(std::move(raw)));
  ASSERT_TRUE(a->wait());
  EXPECT_EQ(*a->got, std::pair(true, no_key));

  // Only id is read here; the other two keys change nothing.
  EXPECT_EQ(call("read_local_code_file", {{"id", "nope"}, {"newName", "x"}, {"req", 1}}),
            std::pair(false, std::string("File not found: nope")));
  // "many" would be the wrong type for a number, but the key is never read, so no argument error
  // arises.
  EXPECT_EQ(call("call_gemma4", {{"messages", platform::Value::array()}, {"maxTokens", "many"}}),
            std::pair(false, std::string("Gemma4 credentials missing — please rebuild the app")));
}

// Two task calls run side by side: each stand-in dialog waits until the other has started
// too, and answers a folder only then.
TEST(Dispatch, TasksRunSideBySide) {
  const fs::path started = testing_support::make_dir("dialogs-started");
  EnvRestore keep_path("PATH");
  // The stub folder goes in front of the old PATH, not in its place: the stub must be found before
  // any real dialog program, and its script needs touch, ls, wc and sleep.
  testing_support::set_path(testing_support::stub_bin().string() + ":" + std::getenv("PATH"));
  // Each run leaves a file named after its process id and polls until there are two, for at most
  // 200 pauses of 0.05 seconds, about ten seconds. A run that stays alone prints no folder. If
  // tasks ran one after the other, the first would wait in vain and the test would fail.
  testing_support::add_stub("zenity", "#!/bin/sh\nd='" + started.string() + "'\n" + R"SH(touch "$d/$$"
i=0
while [ "$(ls "$d" | wc -l)" -lt 2 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
[ "$(ls "$d" | wc -l)" -ge 2 ] && echo "/picked/$$"
exit 0
)SH");
  auto first = std::make_shared<Answer>();
  auto second = std::make_shared<Answer>();
  // Dispatched without call(), which would block on the first answer before the second dialog
  // could start.
  ASSERT_TRUE(quorbin_lib::dispatch(make("jan_open_folder_dialog", platform::Value::object(), first)));
  ASSERT_TRUE(quorbin_lib::dispatch(make("jan_open_folder_dialog", platform::Value::object(), second)));
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(second->wait());
  EXPECT_TRUE(first->got->first && first->got->second.starts_with("\"/picked/")) << first->got->second;
  EXPECT_TRUE(second->got->first && second->got->second.starts_with("\"/picked/")) << second->got->second;
  // The process ids differ, so different paths show that each responder received its own dialog's
  // answer.
  EXPECT_NE(first->got->second, second->got->second);
}

}  // namespace
