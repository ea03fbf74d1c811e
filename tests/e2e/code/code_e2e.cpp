// The code-file store, the code runner, the runtime probe and the HTML preview end to end:
// the page in the real window saves, lists, renames, reads and deletes a code file, runs a
// Python snippet, asks for the runtimes and previews HTML through a stand-in opener.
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

// Used to look at the disk directly, so the deletion is checked without relying on the host's own
// reply.
fs::path store() { return fs::path(std::getenv("HOME")) / ".scrivlo-desktop" / "code-files"; }

// `rfind` with position 0 is a prefix test. A failed or missing step yields a string, so the type
// checks in the test stop there and print it.
platform::Value ok_value(const std::optional<std::string>& result) {
  if (!result || result->rfind("ok ", 0) != 0) return "not ok: " + result.value_or("<none>");
  return platform::Value::parse(result->substr(3));
}

// The page runs all steps in order before the first result is checked. `window.__saved` carries
// the saved record from the first step to the rename, read and delete steps, so `save` must stay
// ahead of them and `read-gone` must follow `delete`.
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
               Step::call("runtimes", "check_native_runtimes"),
               Step::call("preview", "open_html_preview",
                          "{htmlContent: '<p>Xin chào</p>', title: 'My page 1.2'}"),
               Step::call("preview-bad", "open_html_preview", "{title: 'no content'}"),
           }));
  const fs::path opened = testing_support::sandbox() / "opened.txt";
  // The stub appends its first argument to a file, so the file shows both what was opened and how
  // often.
  testing_support::add_stub("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  // The stub directory comes first so that its `xdg-open` is found before a real one; the rest of
  // the path stays for the interpreters that the run and runtime steps need.
  const std::string path = testing_support::stub_bin().string() + ":" + std::getenv("PATH");
  auto host = Host::start({.frontend_url = front.url("/"), .env = {{"PATH", path}}});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->stderr_text();
  host->screenshot("code");

  auto saved = ok_value(host->result("save"));
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  const std::string id = saved["id"];
  EXPECT_EQ(saved["name"], "Xin chào");
  EXPECT_EQ(saved["code"], "print(\"hi\")\n");
  // A new record carries equal times; the rename below must leave `created_at` as it was.
  EXPECT_EQ(saved["created_at"], saved["updated_at"]);

  auto list = ok_value(host->result("list"));
  ASSERT_TRUE(list.is_array()) << list.dump();
  // The listing ran after one save and before the rename, so it holds one entry under the first
  // name.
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
  // Reading after the rename shows that the new name was stored and that the code survived it.
  EXPECT_EQ(read["name"], "Renamed");
  EXPECT_EQ(read["code"], "print(\"hi\")\n");

  EXPECT_EQ(host->result("delete"), "ok null");
  EXPECT_EQ(host->result("read-gone"), "err File not found: " + id);
  // The record is kept as `<id>.json`, and the file itself must be gone, not only the listing
  // entry.
  EXPECT_FALSE(fs::exists(store() / (id + ".json")));
  // The id `a/b` contains a path separator and the save must fail. Only the start of the message
  // is compared, which leaves the detail after it free.
  EXPECT_EQ(host->result("bad-save").value_or("").rfind("err Cannot write file: ", 0), 0u)
      << host->result("bad-save").value_or("");

  auto run = ok_value(host->result("run"));
  ASSERT_TRUE(run.is_object()) << run.dump();
  EXPECT_EQ(run["stdout"], "42\n");
  EXPECT_EQ(run["stderr"], "");
  EXPECT_EQ(run["exit_code"], 0);
  EXPECT_EQ(run["success"], true);
  // An unknown language rejects the call; it does not come back as a run with `success` false.
  EXPECT_EQ(host->result("run-bad"), "err Unsupported language on desktop: 'cobol'");

  auto runtimes = ok_value(host->result("runtimes"));
  ASSERT_TRUE(runtimes.is_array()) << runtimes.dump();
  // The order is part of the check: python is at index 0 and bash at index 7, the last of eight.
  ASSERT_EQ(runtimes.size(), 8u);
  // Comparing the start of the dumped text fixes the key order and the major version, and leaves
  // the rest of the version to the machine.
  EXPECT_EQ(runtimes[0].dump().rfind(R"({"language":"python","installed":true,"version":"Python 3)", 0), 0u)
      << runtimes[0].dump();
  EXPECT_EQ(runtimes[7]["language"], "bash");

  auto preview = ok_value(host->result("preview"));
  ASSERT_TRUE(preview.is_string()) << preview.dump();
  const fs::path file = preview.get<std::string>();
  // The spaces and the dot of `My page 1.2` become underscores, giving `My_page_1_2`; what follows
  // the last underscore is left open.
  EXPECT_EQ(file.filename().string().rfind("quorbin_My_page_1_2_", 0), 0u) << file;
  EXPECT_EQ(testing_support::read_file(file), "<p>Xin chào</p>");
  // Exactly one line means that the opener ran once, with the path that the page was given.
  EXPECT_EQ(testing_support::read_file(opened), file.string() + "\n");
  EXPECT_TRUE(host->wait_for_log("[HtmlPreview] Opening '" + file.string() + "' in default browser"));
  const std::string bad = host->result("preview-bad").value_or("");
  // The call left out `htmlContent`. The test asks only for a rejection that names the missing
  // argument, not for its full wording.
  EXPECT_EQ(bad.rfind("err ", 0), 0u) << bad;
  EXPECT_NE(bad.find("htmlContent"), std::string::npos) << bad;
}

}  // namespace
