// The code-file store and the code runner end to end: the page in the real window saves,
// lists, renames, reads and deletes a code file, and runs a Python snippet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/harness/harness.hpp"
#include "platform/json.hpp"
#include "support/support.hpp"

namespace {

using e2e::Host;
using e2e::PageServer;
using e2e::Step;
namespace fs = std::filesystem;

fs::path store() { return fs::path(std::getenv("HOME")) / ".scrivlo-desktop" / "code-files"; }

platform::Value ok_value(const std::optional<std::string>& result) {
  if (!result || result->rfind("ok ", 0) != 0) return "not ok: " + result.value_or("<none>");
  return platform::Value::parse(result->substr(3));
}

TEST(CodeE2E, StoreAndRunThroughThePage) {
  const std::string invoke = "window.__QUORBIN__.invoke";
  PageServer front;
  front.page(
      "/", e2e::steps_page({
               Step::script("save", "window.__saved = await " + invoke +
                                        "('save_local_code_file', {req: {name: 'Xin chào', language: "
                                        "'python', code: 'print(\"hi\")\\n'}}); return window.__saved;"),
               Step::call("list", "list_local_code_files"),
               Step::script("rename", "return await " + invoke +
                                          "('rename_local_code_file', {id: window.__saved.id, newName: "
                                          "'Renamed'});"),
               Step::script("read",
                            "return await " + invoke + "('read_local_code_file', {id: window.__saved.id});"),
               Step::script("delete", "return await " + invoke +
                                          "('delete_local_code_file', {id: window.__saved.id});"),
               Step::script("read-gone",
                            "return await " + invoke + "('read_local_code_file', {id: window.__saved.id});"),
               Step::call("bad-save", "save_local_code_file",
                          "{req: {id: 'a/b', name: 'n', language: 'l', code: 'c'}}"),
               Step::call("run", "run_native_code", "{language: 'python', code: 'print(6 * 7)'}"),
               Step::call("run-bad", "run_native_code", "{language: 'cobol', code: ''}"),
           }));
  auto host = Host::start({.frontend_url = front.url("/")});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->stderr_text();
  host->screenshot("code");

  auto saved = ok_value(host->result("save"));
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  const std::string id = saved["id"];
  EXPECT_EQ(saved["name"], "Xin chào");
  EXPECT_EQ(saved["code"], "print(\"hi\")\n");
  EXPECT_EQ(saved["created_at"], saved["updated_at"]);

  auto list = ok_value(host->result("list"));
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["name"], "Xin chào");
  EXPECT_GT(list[0]["size_bytes"].get<std::uint64_t>(), 0u);

  auto renamed = ok_value(host->result("rename"));
  ASSERT_TRUE(renamed.is_object()) << renamed.dump();
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(renamed["created_at"], saved["created_at"]);

  auto read = ok_value(host->result("read"));
  ASSERT_TRUE(read.is_object()) << read.dump();
  EXPECT_EQ(read["name"], "Renamed");
  EXPECT_EQ(read["code"], "print(\"hi\")\n");

  EXPECT_EQ(host->result("delete"), "ok null");
  EXPECT_EQ(host->result("read-gone"), "err File not found: " + id);
  EXPECT_FALSE(fs::exists(store() / (id + ".json")));
  EXPECT_EQ(host->result("bad-save").value_or("").rfind("err Cannot write file: ", 0), 0u)
      << host->result("bad-save").value_or("");

  auto run = ok_value(host->result("run"));
  ASSERT_TRUE(run.is_object()) << run.dump();
  EXPECT_EQ(run["stdout"], "42\n");
  EXPECT_EQ(run["stderr"], "");
  EXPECT_EQ(run["exit_code"], 0);
  EXPECT_EQ(run["success"], true);
  EXPECT_EQ(host->result("run-bad"), "err Unsupported language on desktop: 'cobol'");
}

}  // namespace
