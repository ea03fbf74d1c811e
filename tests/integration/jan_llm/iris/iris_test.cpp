// Image generation against stand-in iris scripts: the search for the program, the argument
// list, reference files, events and errors.
#include "jan_llm/iris.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "lib/cmd_jan_iris.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Records its arguments next to the output (one per line), copies each reference image
// beside it, then behaves as IRIS_SLEEP, IRIS_STDERR, IRIS_KILL and IRIS_EXIT say.
constexpr std::string_view kIrisScript = R"(#!/bin/sh
out=; i=0; prev=
for a in "$@"; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  if [ "$prev" = "-i" ]; then cp "$a" "$out.ref$i"; i=$((i+1)); fi
  prev="$a"
done
printf '%s\n' "$@" > "$out.args"
if [ -n "$IRIS_SLEEP" ]; then sleep "$IRIS_SLEEP"; fi
if [ -n "$IRIS_STDERR" ]; then printf '%s' "$IRIS_STDERR" >&2; fi
if [ -n "$IRIS_KILL" ]; then kill -9 $$; fi
printf 'PNG' > "$out"
exit "${IRIS_EXIT:-0}"
)";

// This path is the program file itself: tests write the script to it, chmod it and remove it. HOME
// must be set before a call, because building a path from a null getenv result is undefined
// behaviour.
fs::path data_folder_iris() { return fs::path(std::getenv("HOME")) / ".scrivlo-desktop" / "iris"; }
fs::path cache_dir() { return sandbox() / "cache" / "com.quorai.code"; }
fs::path tmp_dir() { return fs::path(std::getenv("TMPDIR")); }

// Matches on the name prefix alone, so it sees the reference files of every generation that used
// this temporary folder, links included. Tests that expect an empty result therefore check that
// nothing was left by any run they started.
std::vector<fs::path> refs_in_tmp() {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(tmp_dir()))
    if (e.path().filename().string().starts_with("iris_ref_")) out.push_back(e.path());
  // directory_iterator gives entries in no set order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the text that the script's printf '%s\n' "$@" leaves in the .args file: a newline after
// each argument, the last one too. {"-d", "m"} becomes "-d\nm\n".
std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += s + "\n";
  return out;
}

class Iris : public ::testing::Test {
 protected:
  // The script inherits the environment of the test process, so a variable set by one test would
  // steer the runs of the next. Clearing all four here lets tests call setenv without undoing it.
  void SetUp() override {
    write_script(data_folder_iris(), kIrisScript);
    for (const char* v : {"IRIS_SLEEP", "IRIS_STDERR", "IRIS_KILL", "IRIS_EXIT"}) ::unsetenv(v);
  }
  // Size, steps, seed and reference images keep the defaults of the struct. That is why the
  // expected argument lists show 512, 512 and 50, and no -S or -i unless a test sets them.
  jan_llm::IrisRequest request(std::string prompt = "a red fox") {
    jan_llm::IrisRequest r;
    r.model_dir = "/models/flux";
    r.prompt = std::move(prompt);
    return r;
  }
  // at() throws when the event is missing, so a short event list fails the test instead of reading
  // past its end.
  std::string event(size_t i) { return app.events().at(i).second; }
  RecordingAppHandle app;
};

// The pattern is tied to the end of the path: "/c/iris_out_1700.png" gives "1700". It uses EXPECT
// because the ASSERT macros need a function that returns void, so on a mismatch the failure is
// recorded and an empty string goes back to the caller.
std::string timestamp_of(const std::string& output) {
  std::smatch m;
  std::regex re(R"(iris_out_(\d+)\.png$)");
  EXPECT_TRUE(std::regex_search(output, m, re)) << output;
  return m.size() > 1 ? m[1].str() : "";
}

TEST_F(Iris, SuccessWithDefaults) {
  auto out = jan_llm::jan_iris_generate(request(), app);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fs::path(*out).parent_path(), cache_dir());
  EXPECT_FALSE(timestamp_of(*out).empty());
  EXPECT_EQ(read_file(*out), "PNG");
  // Compares what the program really received, in order. The absence of -S and -i matters as much
  // as the values present, because the whole file must match.
  EXPECT_EQ(read_file(*out + ".args"), lines({"-d", "/models/flux", "-p", "a red fox", "-o", *out, "-W",
                                              "512", "-H", "512", "-s", "50"}));
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_EQ(app.events()[0].first, "iris_progress");
  EXPECT_EQ(event(0), R"({"prompt":"a red fox","status":"running"})");
  EXPECT_EQ(app.events()[1].first, "iris_progress");
  EXPECT_EQ(event(1), R"({"path":")" + *out + R"(","status":"done"})");
  EXPECT_TRUE(refs_in_tmp().empty());
}

// One success and one failure with the same request are captured together, and each must give
// three records: start, command line, result. Indexes 0 to 2 belong to the first run and 3 to 5 to
// the second.
TEST_F(Iris, LogRecords) {
  testing_support::LogCapture log;
  auto req = request("say \"hi\"");
  req.seed = 3;
  auto ok = jan_llm::jan_iris_generate(req, app);
  ::setenv("IRIS_EXIT", "2", 1);
  ::setenv("IRIS_STDERR", "bad", 1);
  auto failed = jan_llm::jan_iris_generate(req, app);
  std::vector<testing_support::LogCapture::Line> recs;
  // Records of other targets are dropped first, so that unrelated logging cannot shift the indexes
  // used below.
  for (auto& l : log.lines())
    if (l.target == "quorbin_ai_lib::jan_llm") recs.push_back(l);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_FALSE(failed);
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].message, "[iris] Starting image generation — model_dir=/models/flux");
  // The logged command puts the program and each argument in double quotes and escapes inner
  // quotes with a backslash, so the prompt say "hi" appears as "say \"hi\"".
  EXPECT_EQ(recs[1].message, "[iris] Running: \"" + data_folder_iris().string() +
                                 "\" \"-d\" \"/models/flux\" \"-p\" \"say \\\"hi\\\"\" \"-o\" \"" + *ok +
                                 "\" \"-W\" \"512\" \"-H\" \"512\" \"-s\" \"50\" \"-S\" \"3\"");
  EXPECT_EQ(recs[2].message, "[iris] Generated image at " + *ok);
  EXPECT_EQ(recs[5].level, platform::log::Level::Error);
  EXPECT_EQ(recs[5].message, "[iris] Failed: bad");
}

TEST_F(Iris, WithoutCacheFolderTheOutputGoesToTheTemporaryFolder) {
  // Only the cache folder lookup is replaced. Events are still recorded by the base class, which
  // shows that the fallback leaves the running and done events in place.
  struct NoCache : RecordingAppHandle {
    std::expected<fs::path, std::string> app_cache_dir() override {
      return std::unexpected(std::string("no cache"));
    }
  } handle;
  auto out = jan_llm::jan_iris_generate(request(), handle);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fs::path(*out).parent_path(), tmp_dir());
  EXPECT_EQ(handle.events().size(), 2u);
}

TEST_F(Iris, OutputPathThatIsNoUtf8IsRepliedAsText) {
  // iris writes to the real path; the page gets it with the bad byte replaced.
  struct OddCache : RecordingAppHandle {
    // The byte 0xFF can never occur in UTF-8, so this folder name is valid for the file system but
    // cannot go into a JSON event unchanged.
    std::expected<fs::path, std::string> app_cache_dir() override { return sandbox() / "caf\xff"; }
  } handle;
  auto out = jan_llm::jan_iris_generate(request(), handle);
  ASSERT_TRUE(out) << out.error();
  const std::string shown = (sandbox() / "caf\uFFFD").string();
  EXPECT_EQ(fs::path(*out).parent_path(), shown);
  // The returned text does not name the real folder, so the file cannot be opened through it. The
  // timestamp is still intact, and with it the real path is rebuilt under the raw folder name.
  const std::string ts = timestamp_of(*out);
  EXPECT_EQ(read_file(sandbox() / "caf\xff" / ("iris_out_" + ts + ".png")), "PNG");
  ASSERT_EQ(handle.events().size(), 2u);
  EXPECT_EQ(handle.events()[1].second, R"({"path":")" + *out + R"(","status":"done"})");
}

TEST_F(Iris, TemporaryFolderThatIsMissingStopsBeforeIris) {
  // The value is copied into a string because the pointer from getenv may become invalid once
  // setenv changes the same variable.
  const std::string old = std::getenv("TMPDIR");
  ::setenv("TMPDIR", (sandbox() / "no-such-tmp").c_str(), 1);
  auto req = request();
  // The reference image is what makes the generator create a file in the temporary folder; the
  // cache folder for the output is unaffected by TMPDIR.
  req.input_images = {platform::crypto::base64_encode("ref")};
  auto out = jan_llm::jan_iris_generate(req, app);
  ::setenv("TMPDIR", old.c_str(), 1);
  // The checks come after TMPDIR is restored, because a failing ASSERT returns at once and would
  // leave the missing folder set for later tests.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Cannot create temp file: No such file or directory (os error 2)");
  // References are written before the running event is sent, so a failure at that step leaves the
  // page without any event.
  EXPECT_TRUE(app.events().empty());
}

TEST(IrisArguments, OrderDefaultsAndSeed) {
  jan_llm::IrisRequest r;
  r.model_dir = "m";
  // A prompt that looks like an option must still come out as a plain value, hence the doubled
  // "-p" in the expected list.
  r.prompt = "-p";
  EXPECT_EQ(
      jan_llm::iris_arguments(r, "o.png", {}),
      (std::vector<std::string>{"-d", "m", "-p", "-p", "-o", "o.png", "-W", "512", "-H", "512", "-s", "50"}));
  r.width = 1024;
  r.height = 768;
  r.steps = 4;
  r.seed = -7;
  // The seed follows the steps, and each reference adds its own -i after that, in the order of the
  // given paths. A negative seed is passed on as it is.
  EXPECT_EQ(jan_llm::iris_arguments(r, "o.png", {"/t/a", "/t/b"}),
            (std::vector<std::string>{"-d", "m", "-p", "-p", "-o", "o.png", "-W", "1024", "-H", "768", "-s",
                                      "4", "-S", "-7", "-i", "/t/a", "-i", "/t/b"}));
  r.seed = 9223372036854775807LL;
  // Six pairs of option and value fill indexes 0 to 11, -S is at 12 and its value at 13. The
  // largest signed 64-bit number must come through without rounding or overflow.
  EXPECT_EQ(jan_llm::iris_arguments(r, "o", {}).at(13), "9223372036854775807");
}

TEST(IrisReferences, StrictBase64AndDataUrls) {
  // The explicit length of 10 keeps the zero byte and the 0xFF behind it; without a length the
  // string would stop at the zero.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  const std::string b64 = platform::crypto::base64_encode(bytes);
  EXPECT_EQ(jan_llm::decode_reference_image(b64).value(), bytes);
  EXPECT_EQ(jan_llm::decode_reference_image("data:image/png;base64," + b64).value(), bytes);
  EXPECT_EQ(jan_llm::decode_reference_image("").value(), "");
  // Each input breaks one rule: missing padding, a newline after the text, a space before it,
  // leftover bits that are not zero, a second comma, or characters outside the alphabet. In "aGl="
  // the l has value 37, whose two lowest bits should be 00 but are 01, while k with 36 fits. In
  // "a,b,aGk=" a split at the last comma would have left valid text, so the refusal shows that the
  // rest is not ignored.
  const std::string bad[] = {
      "aGk", "aGk=\n", " aGk=", "aGl=", "a,b,aGk=", "aG!=", "data:image/png;base64,%%%"};
  for (const auto& b : bad) EXPECT_FALSE(jan_llm::decode_reference_image(b)) << b;
}

TEST_F(Iris, TwoReferenceImagesInOrderThenRemoved) {
  // The length of 11 includes the final zero byte, so the comparison below also notices a
  // reference that was cut at a zero.
  const std::string first("\x89PNG first\0", 11), second = "second image";
  auto req = request();
  req.input_images = {"data:image/png;base64," + platform::crypto::base64_encode(first),
                      platform::crypto::base64_encode(second)};
  req.seed = 42;
  auto out = jan_llm::jan_iris_generate(req, app);
  ASSERT_TRUE(out) << out.error();
  std::string ts = timestamp_of(*out);
  // Reference names carry the timestamp of the output plus a zero-based index, so the files of one
  // generation can be matched to each other.
  std::string ref0 = (tmp_dir() / ("iris_ref_" + ts + "_0.png")).string();
  std::string ref1 = (tmp_dir() / ("iris_ref_" + ts + "_1.png")).string();
  EXPECT_EQ(read_file(*out + ".args"),
            lines({"-d", "/models/flux", "-p", "a red fox", "-o", *out, "-W", "512", "-H", "512", "-s", "50",
                   "-S", "42", "-i", ref0, "-i", ref1}));
  // The originals are already deleted here. Their content can still be checked because the script
  // copied each -i file beside the output while it ran.
  EXPECT_EQ(read_file(*out + ".ref0"), first);
  EXPECT_EQ(read_file(*out + ".ref1"), second);
  EXPECT_TRUE(refs_in_tmp().empty());
}

TEST_F(Iris, DataUrlAndBareBase64GiveTheSameBytes) {
  const std::string img("\0\1\2 image \xfe", 11);
  auto req = request();
  // The two forms differ only in the data URL prefix. Its media type, here image/webp, must have
  // no effect on the decoded bytes.
  req.input_images = {"data:image/webp;base64," + platform::crypto::base64_encode(img),
                      platform::crypto::base64_encode(img)};
  auto out = jan_llm::jan_iris_generate(req, app);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(read_file(*out + ".ref0"), img);
  EXPECT_EQ(read_file(*out + ".ref1"), img);
}

TEST_F(Iris, BadSecondImageStopsBeforeIrisAndLeavesTheFirst) {
  auto req = request();
  req.input_images = {platform::crypto::base64_encode("good"), "data:image/png;base64,not base64!"};
  auto out = jan_llm::jan_iris_generate(req, app);
  ASSERT_FALSE(out);
  // The number in the message is the zero-based index, so #1 means the second image. The size
  // check after it makes sure that a reason follows the prefix.
  EXPECT_TRUE(out.error().starts_with("Failed to decode reference image #1: ")) << out.error();
  EXPECT_GT(out.error().size(), std::string("Failed to decode reference image #1: ").size());
  EXPECT_TRUE(app.events().empty());
  // Images are decoded and written one at a time, so the first file already exists when the second
  // fails. This early return does not remove it, unlike a run that gets as far as the exit of the
  // program.
  auto refs = refs_in_tmp();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_TRUE(refs[0].filename().string().ends_with("_0.png"));
  EXPECT_EQ(read_file(refs[0]), "good");
  // Holds both when the cache folder was never created and when it exists but is empty; either way
  // no output was written.
  EXPECT_FALSE(fs::exists(cache_dir()) && !fs::is_empty(cache_dir()));
}

TEST_F(Iris, FailingRunReportsItsStandardError) {
  ::setenv("IRIS_EXIT", "3", 1);
  ::setenv("IRIS_STDERR", "model missing: é\n", 1);
  auto req = request();
  req.input_images = {platform::crypto::base64_encode("ref")};
  auto out = jan_llm::jan_iris_generate(req, app);
  ASSERT_FALSE(out);
  // The standard error text is appended unchanged, with its trailing newline.
  EXPECT_EQ(out.error(), "iris exited with error: model missing: é\n");
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_EQ(event(0), R"({"prompt":"a red fox","status":"running"})");
  EXPECT_EQ(event(1), R"({"message":"model missing: é\n","status":"error"})");
  EXPECT_TRUE(refs_in_tmp().empty());
}

TEST_F(Iris, FailingRunWithoutStandardError) {
  ::setenv("IRIS_EXIT", "1", 1);
  auto out = jan_llm::jan_iris_generate(request(), app);
  ASSERT_FALSE(out);
  // With nothing on standard error the prefix stays, including its trailing space, and the event
  // carries an empty message rather than leaving the key out.
  EXPECT_EQ(out.error(), "iris exited with error: ");
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_EQ(event(1), R"({"message":"","status":"error"})");
}

// The script kills itself before it writes the image, so there is no exit code to read. What it
// had printed to standard error before that must still reach the caller.
TEST_F(Iris, KilledBySignalIsAFailure) {
  ::setenv("IRIS_KILL", "1", 1);
  ::setenv("IRIS_STDERR", "dying", 1);
  auto out = jan_llm::jan_iris_generate(request(), app);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "iris exited with error: dying");
}

// The outcome depends on how the program ends, not on whether it wrote to standard error, so a
// warning must change neither the result nor the done event.
TEST_F(Iris, StandardErrorOfASuccessIsNotReported) {
  ::setenv("IRIS_STDERR", "warning: slow", 1);
  auto out = jan_llm::jan_iris_generate(request(), app);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(event(1), R"({"path":")" + *out + R"(","status":"done"})");
}

TEST_F(Iris, SpawnFailureAfterTheRunningEvent) {
  ::chmod(data_folder_iris().c_str(), 0644);  // found (it exists) but cannot be run
  auto req = request();
  req.input_images = {platform::crypto::base64_encode("ref")};
  auto out = jan_llm::jan_iris_generate(req, app);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("Failed to spawn iris: ")) << out.error();
  EXPECT_NE(out.error().find("os error"), std::string::npos) << out.error();
  // The running event goes out before the program is started, and a failed start sends no error
  // event after it. The caller learns of it only through the returned error.
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(event(0), R"({"prompt":"a red fox","status":"running"})");
  // The reference was written before the start was tried, and this path leaves it in place, while
  // a program that ran and failed has its references removed.
  EXPECT_EQ(refs_in_tmp().size(), 1u);
}

TEST_F(Iris, NotFoundAnywhere) {
  fs::remove(data_folder_iris());
  // The shortened search path keeps the system tools but none of the test's stubs. It is restored
  // before the first ASSERT, which could otherwise return with it still changed.
  std::string old = set_path("/usr/bin:/bin");
  auto req = request();
  req.input_images = {platform::crypto::base64_encode("ref")};
  auto out = jan_llm::jan_iris_generate(req, app);
  set_path(old);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "iris binary not found. Place it at ~/.scrivlo-desktop/iris or next to the app binary.");
  EXPECT_TRUE(app.events().empty());
  // The program is looked up before any reference is written, so this failure leaves neither
  // events nor files.
  EXPECT_TRUE(refs_in_tmp().empty());
}

TEST_F(Iris, FoundThroughWhichWithItsOutputTrimmed) {
  fs::remove(data_folder_iris());
  fs::path elsewhere = make_dir("elsewhere") / "iris-build";
  write_script(elsewhere, kIrisScript);
  // The stub prints two spaces before the path, a space and a newline after it, and exits with 1.
  // A match therefore proves that the output is trimmed and that the exit code of which is not
  // what decides.
  add_stub("which", "#!/bin/sh\nprintf '  %s \\n' '" + elsewhere.string() + "'\nexit 1\n");
  EXPECT_EQ(jan_llm::find_iris_binary(), elsewhere);
  auto out = jan_llm::jan_iris_generate(request(), app);
  EXPECT_TRUE(out) << out.error();
}

TEST_F(Iris, WhichOutputThatNamesNothingIsNoResult) {
  fs::remove(data_folder_iris());
  // The printed path does not exist, so the output of which must be checked against the file
  // system before it counts as a result.
  add_stub("which", "#!/bin/sh\necho /no/such/iris\n");
  EXPECT_EQ(jan_llm::find_iris_binary(), std::nullopt);
}

TEST_F(Iris, DataFolderComesBeforePath) {
  // This decoy exits with 9, so if it were picked the generation below would fail as well as the
  // lookup.
  add_stub("iris", "#!/bin/sh\necho wrong iris >&2\nexit 9\n");
  EXPECT_EQ(jan_llm::find_iris_binary(), data_folder_iris());
  EXPECT_TRUE(jan_llm::jan_iris_generate(request(), app));
}

TEST_F(Iris, GenerationsInTheSameMillisecondKeepTheirFilesApart) {
  // Generations started together share the clock's millisecond; with and without
  // references, none may take another's reference or output name.
  ::setenv("IRIS_SLEEP", "0.3", 1);
  constexpr int n = 16;
  std::vector<std::expected<std::string, std::string>> results(n);
  std::vector<std::thread> threads;
  // Serves as a starting gate: each thread counts itself in and spins until all 16 are there, so
  // that the calls begin as close together as possible.
  std::atomic<int> ready{0};
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      auto req = request("prompt " + std::to_string(i));
      // Odd numbers carry a reference and even ones do not, which mixes both kinds of generation
      // in the same moment.
      if (i % 2) req.input_images = {platform::crypto::base64_encode("image of " + std::to_string(i))};
      ++ready;
      while (ready < n) std::this_thread::yield();
      // Each thread writes only its own element and the vector is never resized, so no lock is
      // needed; join makes the results visible to the main thread.
      results[i] = jan_llm::jan_iris_generate(req, app);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> outputs;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    outputs.insert(*results[i]);
    // The newline in the search text keeps "prompt 1" from matching the arguments of "prompt 10".
    EXPECT_NE(read_file(*results[i] + ".args").find("prompt " + std::to_string(i) + "\n"), std::string::npos);
    if (i % 2) {
      EXPECT_EQ(read_file(*results[i] + ".ref0"), "image of " + std::to_string(i));
    }
  }
  // A set drops duplicates, so a size of n means that no two generations were given the same
  // output path.
  EXPECT_EQ(outputs.size(), static_cast<size_t>(n));
  EXPECT_TRUE(refs_in_tmp().empty());
}

TEST_F(Iris, ReferenceNamesTakenByOthersAreNeverWrittenThrough) {
  fs::path victim = make_dir("victim") / "file";
  write_file(victim, "precious");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Takes the first reference name for each of the next 2000 milliseconds with a link to the
  // victim. A generator that simply opened its name for writing would follow the link and
  // overwrite "precious".
  for (long long t = now; t < now + 2000; ++t)
    fs::create_symlink(victim, tmp_dir() / ("iris_ref_" + std::to_string(t) + "_0.png"));
  auto req = request();
  req.input_images = {platform::crypto::base64_encode("mine")};
  auto out = jan_llm::jan_iris_generate(req, app);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(*out + ".ref0"), "mine");
  long long ts = std::stoll(timestamp_of(*out));
  // Every stamp from now up to but not including now + 2000 is taken, so the generator must have
  // settled on one outside that range.
  EXPECT_TRUE(ts < now || ts >= now + 2000) << ts;
  // All 2000 planted links are still there and the generator's own reference is gone: it cleans up
  // only what it created.
  EXPECT_EQ(refs_in_tmp().size(), 2000u);
}

// The invocation holds a shared pointer to the handle, so a test that keeps its own copy can read
// the recorded events after the command has returned.
shell::Invocation call(platform::Value args, std::shared_ptr<platform::AppHandle> app) {
  shell::Invocation inv;
  inv.command = "jan_iris_generate";
  inv.payload.json = std::move(args);
  inv.app = std::move(app);
  return inv;
}

TEST(IrisCommand, DecodesArgumentsAndAnswersThePath) {
  write_script(data_folder_iris(), kIrisScript);
  auto app = std::make_shared<RecordingAppHandle>();
  // Covers the ways an optional argument can arrive: width is given, height is null and becomes
  // 512, steps is absent and becomes 50, and the seed of -1 is passed on as a real value.
  auto inv = call({{"modelDir", "/m"},
                   {"prompt", "p"},
                   {"inputImages", platform::Value::array()},
                   {"width", 64},
                   {"height", nullptr},
                   {"seed", -1}},
                  app);
  auto r = quorbin_lib::cmd_jan_iris_generate(inv);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_string());
  std::string out = r->get<std::string>();
  EXPECT_EQ(read_file(out + ".args"),
            lines({"-d", "/m", "-p", "p", "-o", out, "-W", "64", "-H", "512", "-s", "50", "-S", "-1"}));
  EXPECT_EQ(app->events().size(), 2u);
}

TEST(IrisCommand, BadArgumentsRejectBeforeAnythingRuns) {
  write_script(data_folder_iris(), kIrisScript);
  struct Case {
    platform::Value args;
    const char* key;
  };
  // Two cases leave out a required key, one puts a number where an image string belongs, and the
  // rest give numbers that do not fit: a negative width, a fractional seed, and steps of
  // 4294967296, one more than an unsigned 32-bit integer can hold.
  const Case cases[] = {
      {{{"prompt", "p"}, {"inputImages", platform::Value::array()}}, "modelDir"},
      {{{"modelDir", "/m"}, {"prompt", "p"}}, "inputImages"},
      {{{"modelDir", "/m"}, {"prompt", "p"}, {"inputImages", {1}}}, "inputImages"},
      {{{"modelDir", "/m"}, {"prompt", "p"}, {"inputImages", platform::Value::array()}, {"width", -1}},
       "width"},
      {{{"modelDir", "/m"},
        {"prompt", "p"},
        {"inputImages", platform::Value::array()},
        {"steps", 4294967296LL}},
       "steps"},
      {{{"modelDir", "/m"}, {"prompt", "p"}, {"inputImages", platform::Value::array()}, {"seed", 1.5}},
       "seed"},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<RecordingAppHandle>();
    auto inv = call(c.args, app);
    auto r = quorbin_lib::cmd_jan_iris_generate(inv);
    ASSERT_FALSE(r) << c.args.dump();
    // The message must name the offending key, so that the caller can tell which argument was
    // refused.
    EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
    EXPECT_TRUE(app->events().empty());
  }
}

}  // namespace
