// The model commands end to end: the page in the real window lists the local models, the
// catalogue and the default model, and downloads a file from a fake model host.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/harness/harness.hpp"
#include "fakes/model_host/model_host.hpp"
#include "platform/json.hpp"
#include "support/support.hpp"

namespace {

using e2e::Host;
using e2e::PageServer;
using e2e::Step;
namespace fs = std::filesystem;

fs::path home() { return fs::path(std::getenv("HOME")); }

// A missing or "err" outcome becomes a string value instead of an exception, so the caller's
// is_array() check fails and its dump() shows what the step really reported.
platform::Value ok_value(const std::optional<std::string>& result) {
  if (!result || result->rfind("ok ", 0) != 0) return "not ok: " + result.value_or("<none>");
  return platform::Value::parse(result->substr(3));
}

TEST(ModelsE2E, ListingCatalogueAndDownloadThroughThePage) {
  const fs::path default_model = home() / "jan/models/jan-v3-4b/Jan-v3-4b-base-instruct-Q4_K_M.gguf";
  fs::create_directories(default_model.parent_path());
  testing_support::write_file(default_model, "");
  // 105,906,176 bytes is exactly 101 * 1,048,576, which is why the listing below must report a
  // size_mb of 101 however it rounds.
  fs::resize_file(default_model, 105'906'176);  // sparse: complete for both presence tests
  testing_support::write_file(home() / ".jan/models/tiny/phi-2.gguf", "x");

  // Every request gets the same reply, whatever its path; the body size of 3 << 20 (3,145,728
  // bytes) is compared with the downloaded file's size below.
  fake_model_host::Server models([](const fake_model_host::Request&) {
    fake_model_host::Reply r;
    r.body_size = 3 << 20;
    return r;
  });
  const fs::path dest = testing_support::make_dir("e2e-downloads");

  PageServer front;
  // The steps run in this order, so the listing is taken before the download adds another .gguf
  // file.
  front.page("/", e2e::steps_page({
                      Step::call("list", "jan_list_models"),
                      Step::call("quants", "jan_list_nano_quants"),
                      Step::call("default", "jan_check_default_model"),
                      Step::call("default-q8", "jan_check_default_model", "{quant: 'Q8_0'}"),
                      Step::call("download", "jan_download_model",
                                 "{url: " + e2e::js_quote(models.url("/repo/m.gguf")) + ", destDir: " +
                                     e2e::js_quote(dest.string()) + ", destFilename: 'm.gguf'}"),
                      Step::call("bad-name", "jan_download_model", "{destFilename: '../m.gguf'}"),
                      Step::call("bad-type", "jan_download_model", "{url: 7}"),
                  }));
  auto host = Host::start({.frontend_url = front.url("/")});
  // This marker follows the last step's report, so once it is in the log every result read below
  // has been written.
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->stderr_text();
  host->screenshot("models");

  auto list = ok_value(host->result("list"));
  ASSERT_TRUE(list.is_array()) << list.dump();
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["path"], (home() / ".jan/models/tiny/phi-2.gguf").string());
  EXPECT_EQ(list[0]["family"], "Phi");
  EXPECT_EQ(list[1]["path"], default_model.string());
  EXPECT_EQ(list[1]["size_mb"], 101);

  auto quants = ok_value(host->result("quants"));
  ASSERT_TRUE(quants.is_array()) << quants.dump();
  // The list has an entry for a quant without a file too: entry 0 has a null path while entry 1
  // points at the file made above.
  ASSERT_EQ(quants.size(), 11u);
  EXPECT_EQ(quants[1]["path"], default_model.string());
  EXPECT_TRUE(quants[0]["path"].is_null());

  // The page reports JSON, so the expected path goes through dump() to get the same quotes and
  // escapes.
  EXPECT_EQ(host->result("default"), "ok " + platform::Value(default_model.string()).dump());
  EXPECT_EQ(host->result("default-q8"), "ok null");

  EXPECT_EQ(host->result("download"), "ok " + platform::Value((dest / "m.gguf").string()).dump());
  EXPECT_EQ(fs::file_size(dest / "m.gguf"), 3u << 20);
  EXPECT_NE(host->log_text().find("Model downloaded to " + (dest / "m.gguf").string()), std::string::npos);
  // The single good download accounts for both requests, so neither rejected call reached the
  // model host.
  ASSERT_EQ(models.requests().size(), 2u);
  EXPECT_EQ(models.requests()[1].target, "/repo/m.gguf?download=true");

  // Only the start of the message is pinned; a step that never reported becomes an empty string
  // and fails the comparison.
  EXPECT_EQ(host->result("bad-name").value_or("").rfind("err Invalid destFilename ", 0), 0u);
  EXPECT_EQ(host->result("bad-type"),
            "err invalid args `url` for command `jan_download_model`: invalid type: integer `7`, expected a "
            "string");
  EXPECT_NE(host->log_text().find("Found 2 GGUF models"), std::string::npos);
}

}  // namespace
