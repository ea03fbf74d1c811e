// jan_download_model against a fake model host on 127.0.0.1.
#include "jan_llm/download.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "fakes/model_host/model_host.hpp"
#include "fixture.hpp"
#include "jan_llm/catalogue.hpp"

namespace {

using namespace models_test;
using fake_model_host::Reply;
using fake_model_host::Request;
using fake_model_host::Server;

// The literal is an int, but the constant is 64 bits wide, so products such as 30 * MiB (31457280)
// are worked out in 64 bits.
constexpr std::uint64_t MiB = 1 << 20;

// GoogleTest builds a new fixture object for each test, so `app` starts with no events and a test
// can check exact event counts. A test that downloads several times adds to the same list, which
// is why some counts below are sums over calls.
class Download : public ModelFilesTest {
 protected:
  testing_support::RecordingAppHandle app;

  // Every event payload, parsed; the raw text is kept for key-order checks.
  std::vector<platform::SortedJson> events() {
    // The name check is a non-fatal EXPECT, so a wrongly named event is reported while the rest
    // are still parsed and returned.
    std::vector<platform::SortedJson> out;
    for (const auto& [name, payload] : app.events()) {
      EXPECT_EQ(name, "jan-download-progress");
      out.push_back(platform::SortedJson::parse(payload));
    }
    return out;
  }
  // Comparing the text itself pins key order, number format and absent keys, which a comparison of
  // single parsed fields would let pass.
  std::vector<std::string> raw_events() {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.second);
    return out;
  }
  // Leaves dest_dir_name unset. The tests of that argument build or extend the DownloadArgs
  // themselves.
  jan_llm::DownloadArgs to(const fs::path& dir, const std::string& url, std::string file = "m.gguf") {
    jan_llm::DownloadArgs a;
    a.url = url;
    a.dest_dir = dir.string();
    a.dest_filename = std::move(file);
    return a;
  }
  // A directory_iterator also yields names that start with a dot, so comparing the result with
  // {"m.gguf"} proves too that no ".m.gguf.<pid>-<n>.part" file stayed behind. The folder has to
  // exist, since the iterator throws otherwise.
  static std::vector<std::string> folder(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The iteration order of a directory is unspecified; sorting makes the comparison with a fixed
    // list stable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// HEAD answers with `head`, GET with a generated body of `size` bytes.
Server::Handler serve(std::uint64_t size, Reply head, bool get_length = true) {
  // Captures by value because the server calls the handler after serve() has returned and its
  // parameters are gone.
  return [=](const Request& r) {
    if (r.method == "HEAD") return head;
    Reply get;
    get.body_size = size;
    // With get_length false and a `head` that has no size either, the client learns the length
    // from neither reply.
    get.send_length = get_length;
    return get;
  };
}
// The size given here is what the download learns from its probe. It need not match what the GET
// then sends, and some tests make the two differ on purpose.
Reply head_with_length(std::uint64_t size) {
  Reply h;
  h.body_size = size;
  return h;
}
// The headers argument lets a test offer the size by another way, such as x-linked-size, while the
// usual length stays absent.
Reply head_without_size(fake_model_host::Headers headers = {}) {
  Reply h;
  h.send_length = false;
  h.headers = std::move(headers);
  return h;
}

TEST_F(Download, KnownSizeReportsEveryPercentThenFinishes) {
  const std::uint64_t size = 30 * MiB;
  Server host(serve(size, head_with_length(size)));
  const fs::path dir = testing_support::make_dir("known");
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/repo/m.gguf")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (dir / "m.gguf").string());
  // Compares the whole content rather than the size, so chunks that were lost, doubled or written
  // out of order would show.
  EXPECT_EQ(testing_support::read_file(dir / "m.gguf"), fake_model_host::generated_body(size));
  EXPECT_EQ(folder(dir), std::vector<std::string>{"m.gguf"});  // no partial file left

  auto ev = events();
  // One start event, one event for each of the percentages 0 to 99, and the finishing one. This
  // has to be an ASSERT, since the loop below indexes up to ev[100]. One percent of 30 MiB is
  // about 314573 bytes, so chunks must stay below that for no percentage to be skipped.
  ASSERT_EQ(ev.size(), 1u + 100u + 1u);
  EXPECT_EQ(raw_events().front(), R"({"done":false,"downloaded_mb":0,"percent":0,"total_mb":30})");
  for (unsigned p = 0; p <= 99; ++p) {
    const auto& e = ev[1 + p];
    EXPECT_EQ(e["percent"], p);
    EXPECT_EQ(e["done"], false);
    EXPECT_EQ(e["total_mb"], 30);
    // downloaded_mb is the byte count at the first chunk that reached this percentage.
    const std::uint64_t mb = e["downloaded_mb"];
    // Upper bound: the reported chunk had not yet passed the next percentage. For p = 50 the limit
    // is 51 * 31457280 / 100 = 16043212 bytes, so 16 MB (16777216) would fail and 15 MB passes.
    EXPECT_LE(mb * MiB, (p + 1) * size / 100) << p;
    // Lower bound, allowing for downloaded_mb being rounded down. For p = 50 the count must have
    // reached 15728640 bytes, exactly 15 MiB, so 14 fails because 15 MiB is not greater than
    // itself.
    EXPECT_GT((mb + 1) * MiB, p * size / 100) << p;
  }
  EXPECT_EQ(raw_events().back(),
            R"({"done":true,"downloaded_mb":30,"path":")" + *got + R"(","percent":100,"total_mb":30})");
  // logged() matches the whole message and also the target and the Info level, so a change of any
  // of them fails here. The count is 30 * 1048576.
  EXPECT_TRUE(logged("Downloading model from " + host.url("/repo/m.gguf") + " (31457280 bytes)"));
  EXPECT_TRUE(logged("Model downloaded to " + *got));
}

// A download killed half way leaves its partial file; the next download of the same
// destination removes those whose process is gone, and nothing else.
TEST_F(Download, PartialFilesOfEndedDownloadsAreRemovedAtTheNextStart) {
  const pid_t gone = testing_support::ended_process_id();
  // The id goes into file names below, and a value of zero or less would not stand for an ended
  // process.
  ASSERT_GT(gone, 0);
  // This child has to live through the whole download, because the clean-up decides by whether the
  // process in the file name still exists.
  testing_support::WaitingChild running;
  const pid_t alive = running.pid();
  const std::string own = std::to_string(::getpid());
  // A partial file's name is a dot, the destination name, a dot, a process id, a dash, a number
  // and ".part". The cases vary one piece at a time: the id, the destination, the ending and the
  // number.
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".m.gguf." + std::to_string(gone) + "-0.part", true},    // its process is gone
      {".m.gguf." + own + "-7.part", true},                     // this process's id, no download here
      {".m.gguf." + std::to_string(alive) + "-3.part", false},  // a download that still runs
      {".n.gguf." + std::to_string(gone) + "-0.part", false},   // another destination
      {".m.gguf.notes", false},                                 // not a partial file
      {".m.gguf." + std::to_string(gone) + "-x.part", false},   // nor this
  };
  const fs::path dir = testing_support::make_dir("leftovers");
  for (const auto& c : cases) testing_support::write_file(dir / c.name, "partial bytes");
  Server host(serve(3 * MiB, head_with_length(3 * MiB)));
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/repo/m.gguf")));
  // Stopped after the download has returned, so the id in the "-3.part" name belonged to a live
  // process during the scan, and before the ASSERT, which would leave the test early.
  running.stop();
  ASSERT_TRUE(got) << got.error();
  // The left side is true when the file is gone, so one comparison covers both the files that must
  // go and those that must stay.
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir / "m.gguf"));
}

TEST_F(Download, UnknownSizeReportsEveryTenMebibytes) {
  Server host(serve(30 * MiB, head_without_size(), /*get_length=*/false));
  const fs::path dir = testing_support::make_dir("unknown");
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::file_size(dir / "m.gguf"), 30 * MiB);
  // The first two lines are equal but come from different moments: the start event and the first
  // progress event, both at 0 MB. After that an event follows at each further 10 MiB, giving 10,
  // 20 and 30. Without a size there is nothing to divide by, so percent stays 0 until the
  // finishing event sets 100.
  std::vector<std::string> expected = {
      R"({"done":false,"downloaded_mb":0,"percent":0,"total_mb":2720})",
      R"({"done":false,"downloaded_mb":0,"percent":0,"total_mb":2720})",
      R"({"done":false,"downloaded_mb":10,"percent":0,"total_mb":2720})",
      R"({"done":false,"downloaded_mb":20,"percent":0,"total_mb":2720})",
      R"({"done":false,"downloaded_mb":30,"percent":0,"total_mb":2720})",
      R"({"done":true,"downloaded_mb":30,"path":")" + *got + R"(","percent":100,"total_mb":2720})",
  };
  EXPECT_EQ(raw_events(), expected);
  // An unknown size is logged as 0 bytes, while the events show 2720 as total_mb.
  EXPECT_TRUE(logged("Downloading model from " + host.url("/m.gguf") + " (0 bytes)"));
}

TEST_F(Download, WithoutAProbedSizeTheGetLengthDrivesThePercentages) {
  const std::uint64_t size = 10 * MiB;
  // The HEAD gives no size, but the GET does send its length, because get_length keeps its default
  // of true.
  Server host(serve(size, head_without_size()));
  const fs::path dir = testing_support::make_dir("getlen");
  ASSERT_TRUE(jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"))));
  auto ev = events();
  // The same count as with a probed size: start, 0 to 99, finish. The length of the GET reply is
  // enough to compute the percentages.
  ASSERT_EQ(ev.size(), 102u);
  EXPECT_EQ(ev[0]["total_mb"], 2720);
  EXPECT_EQ(ev[1]["percent"], 0);
  EXPECT_EQ(ev[100]["percent"], 99);
  // The GET length feeds percent but not total_mb, which keeps the value fixed at the start. A
  // page showing total_mb therefore sees one figure throughout, here 2720 although the body is 10
  // MiB.
  EXPECT_EQ(ev[100]["total_mb"], 2720);
  EXPECT_EQ(ev[101]["percent"], 100);
}

TEST_F(Download, PercentStaysBelowOneHundredWhenTheBodyIsLongerThanProbed) {
  // The probe promises 1 MiB and the body brings 2 MiB, so an uncapped percentage would climb to
  // 200.
  Server host(serve(2 * MiB, head_with_length(MiB)));
  const fs::path dir = testing_support::make_dir("longer");
  ASSERT_TRUE(jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"))));
  auto ev = events();
  // Written as i + 1 < size, not i < size - 1, because the unsigned subtraction would wrap on an
  // empty list. The last event is left out, as it is the one allowed to say 100.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_LE(ev[i]["percent"].get<int>(), 99);
  EXPECT_EQ(ev.back()["percent"], 100);
  // The finishing event reports the bytes really received, 2 MB, next to the probed total of 1 MB.
  // Neither figure is adjusted to fit the other.
  EXPECT_EQ(ev.back()["downloaded_mb"], 2);
  EXPECT_EQ(ev.back()["total_mb"], 1);
}

TEST_F(Download, AnEmptyBodyGivesAnEmptyFile) {
  // A probed length of 0 is treated like an unknown size, which is why the events below carry
  // 2720.
  Server host(serve(0, head_with_length(0)));
  const fs::path dir = testing_support::make_dir("empty");
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(folder(dir), std::vector<std::string>{"m.gguf"});
  EXPECT_EQ(fs::file_size(dir / "m.gguf"), 0u);
  // No body data arrives, so no progress event is sent and the finishing event follows the start
  // event directly.
  EXPECT_EQ(raw_events(),
            (std::vector<std::string>{
                R"({"done":false,"downloaded_mb":0,"percent":0,"total_mb":2720})",
                R"({"done":true,"downloaded_mb":0,"path":")" + *got + R"(","percent":100,"total_mb":2720})",
            }));
}

TEST_F(Download, LinkedSizeHeaderWhenTheHeadHasNoLength) {
  // An accepted value is a decimal number with an optional plus sign that fits in 64 bits:
  // "5242880" / 1048576 gives 5. A minus sign, a trailing letter or 100000000000000000000, above
  // the 64-bit maximum of about 1.8 * 10^19, makes the size unknown. In the last row the folded
  // part joins the first, and the result is no longer one number.
  const std::pair<std::string, int> cases[] = {
      {"+1048576", 1},
      {"5242880", 5},
      {"-1048576", 2720},
      {"1048576a", 2720},
      {"", 2720},
      {"100000000000000000000", 2720},
      // Folded onto the next line: the continuation is trimmed like an unfolded value.
      {"\r\n 1048576", 1},
      {"\r\n\t+2097152 ", 2},
      {"+1048576\r\n 0", 2720},
  };
  for (const auto& [value, total_mb] : cases) {
    // A handle of its own for each case, so that front() and back() are the events of this
    // download and not those of an earlier case.
    testing_support::RecordingAppHandle local;
    Server host(serve(1024, head_without_size({{"x-linked-size", value}})));
    const fs::path dir = testing_support::make_dir("linked");
    ASSERT_TRUE(jan_llm::jan_download_model(local, to(dir, host.url("/m.gguf")))) << value;
    auto ev = local.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(platform::SortedJson::parse(ev.front().second)["total_mb"], total_mb) << value;
    // The GET sends a length of 1024 bytes, yet the last event still shows the total taken from
    // the header.
    EXPECT_EQ(platform::SortedJson::parse(ev.back().second)["total_mb"], total_mb) << value;
  }
}

TEST_F(Download, RequestsGoToTheProbeUrlWithTheirHeaders) {
  Server host(serve(10, head_with_length(10)));
  const fs::path dir = testing_support::make_dir("headers");
  ASSERT_TRUE(jan_llm::jan_download_model(app, to(dir, host.url("/r/m.gguf"))));
  // The address already has a query, so it is sent as it stands; "?download=true" is added to the
  // first one because that has none.
  ASSERT_TRUE(jan_llm::jan_download_model(app, to(dir, host.url("/r/m.gguf?rev=2"), "n.gguf")));
  auto reqs = host.requests();
  // Each download makes one HEAD and one GET, in that order. The ASSERT guards the indexing of
  // reqs below.
  ASSERT_EQ(reqs.size(), 4u);
  const std::pair<const char*, const char*> want[] = {{"HEAD", "/r/m.gguf?download=true"},
                                                      {"GET", "/r/m.gguf?download=true"},
                                                      {"HEAD", "/r/m.gguf?rev=2"},
                                                      {"GET", "/r/m.gguf?rev=2"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].method, want[i].first);
    EXPECT_EQ(reqs[i].target, want[i].second);
    EXPECT_EQ(reqs[i].header("User-Agent"), "Scrivlo-Desktop/1.0");
  }
  EXPECT_EQ(reqs[1].header("Accept"), "*/*");
  EXPECT_EQ(reqs[3].header("Accept"), "*/*");
}

TEST_F(Download, RedirectsAreFollowed) {
  Server host([](const Request& r) {
    Reply rep;
    // A prefix test: the request target arrives as "/old/m.gguf?download=true", so comparing the
    // whole string with the path would not match.
    if (r.target.rfind("/old", 0) == 0) {
      rep.status = 302;
      rep.reason = "Found";
      rep.headers = {{"Location", "/new/m.gguf"}};
      return rep;
    }
    rep.body_size = 4096;
    // A HEAD answer carries headers but no body, so the body is switched on for the other method
    // alone.
    rep.body = r.method != "HEAD";
    return rep;
  });
  const fs::path dir = testing_support::make_dir("redirect");
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/old/m.gguf")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(testing_support::read_file(dir / "m.gguf"), fake_model_host::generated_body(4096));
  // HEAD and GET each go to the old address and are each sent on: 2 * 2 = 4. The GET starts from
  // the address that was passed, not from where the HEAD ended up; otherwise there would be 3.
  EXPECT_EQ(host.requests().size(), 4u);
}

TEST_F(Download, AtMostTwentyRedirectsAreFollowed) {
  // /hop/N sends the client on to /hop/N-1; /hop/0 serves the file.
  Server host([](const Request& r) {
    Reply rep;
    // Skips the five characters of "/hop/". std::stoi stops at the first non-digit, so
    // "/hop/20?download=true" yields 20.
    const int n = std::stoi(r.target.substr(5));
    if (n > 0) {
      rep.status = 302;
      rep.reason = "Found";
      rep.headers = {{"Location", "/hop/" + std::to_string(n - 1) + "?download=true"}};
      return rep;
    }
    rep.body_size = 1000;
    return rep;
  });
  const fs::path dir = testing_support::make_dir("hops");
  // Starting at 20 takes exactly 20 redirects to reach /hop/0, the highest number that still
  // works. Starting at 21 needs one more and is refused.
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/hop/20"), "twenty.gguf"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::file_size(dir / "twenty.gguf"), 1000u);

  got = jan_llm::jan_download_model(app, to(dir, host.url("/hop/21"), "too-many.gguf"));
  ASSERT_FALSE(got);
  // Just the prefix is compared, so the test does not depend on how the HTTP library words the
  // rest.
  EXPECT_EQ(got.error().rfind("Request failed: ", 0), 0u) << got.error();
  // The failed download added neither its destination nor a partial file, while the earlier model
  // is untouched.
  EXPECT_EQ(folder(dir), std::vector<std::string>{"twenty.gguf"});
}

TEST_F(Download, NotFoundRejectsWithTheAddressAsPassedAndLeavesNoFile) {
  Server host([](const Request&) {
    Reply r;
    r.status = 404;
    r.reason = "Nope";  // the reply text uses the standard phrase, not the server's
    r.body_size = 9;
    return r;
  });
  const fs::path dir = testing_support::make_dir("notfound");
  // Four bytes are far below the size at which a file counts as a finished model, so the download
  // deletes it before it learns of the 404. That is why the folder is empty afterwards.
  testing_support::write_file(dir / "m.gguf", "stub");  // a small leftover is removed first
  const std::string url = host.url("/m.gguf");
  auto got = jan_llm::jan_download_model(app, to(dir, url));
  ASSERT_FALSE(got);
  // The error names the address as the caller gave it, without the "?download=true" that was added
  // for the request.
  EXPECT_EQ(got.error(), "HTTP 404 Not Found from " + url);
  EXPECT_TRUE(folder(dir).empty());
  EXPECT_EQ(events().size(), 1u);  // the start event only
}

TEST_F(Download, BodyCutOffHalfWayLeavesNothingAtTheDestination) {
  Server host([](const Request& r) {
    Reply rep;
    rep.body_size = 8 * MiB;
    // The HEAD and the GET both announce 8 MiB, but the connection is dropped after 4 MiB, so the
    // transfer ends short of its length and counts as an error rather than as a finished body.
    if (r.method == "GET") rep.drop_after = 4 * MiB;
    return rep;
  });
  const fs::path dir = testing_support::make_dir("dropped");
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("Stream error: ", 0), 0u) << got.error();
  EXPECT_TRUE(folder(dir).empty());  // neither the model nor its partial file
  // Progress events may have been sent before the break, but none may claim that the model is
  // complete.
  for (const auto& e : events()) EXPECT_EQ(e["done"], false);

  // The next call starts afresh instead of taking a torso for a model.
  Server whole(serve(8 * MiB, head_with_length(8 * MiB)));
  // Same folder and file name as the failed call, but a host that sends everything. It would fail
  // if the broken call had left something that passed for a model.
  ASSERT_TRUE(jan_llm::jan_download_model(app, to(dir, whole.url("/m.gguf"))));
  EXPECT_EQ(fs::file_size(dir / "m.gguf"), 8 * MiB);
}

TEST_F(Download, AWriteThatFailsRejectsAndLeavesNothing) {
  Server host(serve(4 * MiB, head_with_length(4 * MiB)));
  const fs::path dir = testing_support::make_dir("write-fails");
  // A file-size limit makes the write past 1 MiB fail with EFBIG instead of a signal.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. When it is ignored, write() returns EFBIG, which is the
  // path under test.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Lowers the soft limit alone. The hard limit stays as it was, so the process may raise the soft
  // limit again afterwards.
  small.rlim_cur = MiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is not checked until the limit and the signal handler are restored. An ASSERT
  // returns from the test, and both settings belong to the whole process, so later tests would
  // inherit them.
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf")));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Put back after the limit, so that no write can meet the small limit while the signal's default
  // action is in force.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Write error: File too large (os error 27)");
  EXPECT_TRUE(folder(dir).empty());
  auto ev = events();
  // Some of the body had arrived before the write failed, so at least one progress event follows
  // the start event.
  ASSERT_GE(ev.size(), 2u);
  for (const auto& e : ev) EXPECT_EQ(e["done"], false);
}

TEST_F(Download, NoServerRejectsAsAFailedRequest) {
  std::string url;
  {
    // The server lives for the inner block alone. Its address is kept, so the download goes to a
    // port on which this host no longer listens.
    Server gone([](const Request&) { return Reply{}; });
    url = gone.url("/m.gguf");
  }
  const fs::path dir = testing_support::make_dir("refused");
  auto got = jan_llm::jan_download_model(app, to(dir, url));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("Request failed: ", 0), 0u) << got.error();
  EXPECT_TRUE(folder(dir).empty());
  // The start event is sent even though no connection succeeds. The HEAD failed as well, hence the
  // 2720 in it.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(raw_events()[0], R"({"done":false,"downloaded_mb":0,"percent":0,"total_mb":2720})");
}

// An address with a control character is refused whole, before either request: libcurl would
// take it only up to a NUL, and fetch what that leaves.
TEST_F(Download, AnAddressWithAControlCharacterIsNeverRequested) {
  using namespace std::string_literals;
  Server host(serve(10, head_with_length(10)));
  const fs::path dir = testing_support::make_dir("control");
  // Each pair is the address passed and the form the error must show. Control bytes are written as
  // percent codes, NUL as %00, CR LF as %0D%0A and DEL as %7F, while the space stays.
  // "?download=true" appears where the address had no query. The s suffix is needed because a
  // plain literal would end at the NUL when added to a std::string.
  const std::pair<std::string, std::string> cases[] = {
      {host.url("/f.gguf") + "\0/never-asked"s, host.url("/f.gguf") + "%00/never-asked?download=true"},
      {host.url("/f.gguf?rev=1") + "\0&x"s, host.url("/f.gguf?rev=1%00&x")},
      {host.url("/f.gguf\r\nX: y"), host.url("/f.gguf%0D%0AX: y?download=true")},
      {host.url("/f\x7f.gguf"), host.url("/f%7F.gguf?download=true")},
  };
  for (const auto& [url, written] : cases) {
    SCOPED_TRACE(::testing::PrintToString(url));
    auto got = jan_llm::jan_download_model(app, to(dir, url));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Request failed: error sending request for url (" + written +
                               "): URL using bad/illegal format or missing URL");
  }
  EXPECT_TRUE(folder(dir).empty());
  // The host was asked for nothing: the one good download after them is all it saw.
  ASSERT_TRUE(jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"))));
  auto reqs = host.requests();
  // The HEAD and GET of the good download. More than two would mean that one of the refused
  // addresses had reached the host after all.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.target, "/m.gguf?download=true");
}

TEST_F(Download, AFailedHeadOnlyLosesTheSize) {
  Server host([](const Request& r) {
    Reply rep;
    // Breaks the probe but not the GET. The probe serves to learn the size, so its failure must
    // not end the download.
    rep.hang_up = r.method == "HEAD";
    rep.body_size = 2048;
    return rep;
  });
  const fs::path dir = testing_support::make_dir("headfail");
  ASSERT_TRUE(jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"))));
  EXPECT_EQ(events().front()["total_mb"], 2720);
  EXPECT_EQ(fs::file_size(dir / "m.gguf"), 2048u);
}

TEST_F(Download, PresentFileThreshold) {
  Server host(serve(4096, head_with_length(4096)));
  const fs::path dir = testing_support::make_dir("present");
  const fs::path dest = dir / "m.gguf";

  // One byte above the threshold: a file of more than 100000000 bytes counts as a finished model.
  // The file is sparse, so it takes practically no disk space.
  sparse(dest, 100'000'001);
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf")));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dest.string());
  EXPECT_TRUE(host.requests().empty());
  // Nothing was transferred, so this event has no downloaded_mb or total_mb, and no start event
  // comes before it.
  EXPECT_EQ(raw_events(),
            std::vector<std::string>{R"({"done":true,"path":")" + dest.string() + R"(","percent":100})"});
  EXPECT_TRUE(logged("Model already present at " + dest.string()));
  EXPECT_EQ(fs::file_size(dest), 100'000'001u);
  // The threshold is decimal. 102000000 bytes are about 97 MiB, so a limit of 100 MiB (104857600)
  // would wrongly fetch the file again; 105906176 is 101 MiB and lies above both.
  for (std::uintmax_t size : {std::uintmax_t{102'000'000}, std::uintmax_t{105'906'176}}) {
    sparse(dest, size);
    // Comparing the std::expected with a string is true just when it holds that value, so an error
    // fails here as well.
    EXPECT_EQ(jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"))), dest.string()) << size;
    EXPECT_EQ(fs::file_size(dest), size);
  }
  EXPECT_TRUE(host.requests().empty());

  // Exactly 100000000 is not above the threshold, so such a file is replaced, just like one of 5
  // bytes.
  for (std::uintmax_t size : {std::uintmax_t{100'000'000}, std::uintmax_t{5}}) {
    sparse(dest, size);
    ASSERT_TRUE(jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"))));
    EXPECT_EQ(fs::file_size(dest), 4096u) << size;  // removed and fetched again
  }
  // Two downloads of two requests each. The calls that found a model in place added none.
  EXPECT_EQ(host.requests().size(), 4u);
}

TEST_F(Download, DestinationRules) {
  Server host(serve(16, head_with_length(16)));
  // destDirName under home/jan/models; the default file name.
  jan_llm::DownloadArgs a;
  a.url = host.url("/m.gguf");
  a.dest_dir_name = "qwen3-1.7b";
  auto got = jan_llm::jan_download_model(app, a);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (jan_models() / "qwen3-1.7b" / "Jan-v3-4b-base-instruct-Q4_K_M.gguf").string());

  // destDir wins over destDirName, and is taken as passed, however deep.
  const fs::path deep = testing_support::make_dir("chosen") / "a" / "b";
  // dest_dir_name is still set from the first call, so this call has both and shows which one is
  // used.
  a.dest_dir = deep.string();
  a.dest_filename = "x.gguf";
  got = jan_llm::jan_download_model(app, a);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (deep / "x.gguf").string());

  // Neither: home/jan/models/jan-v3-4b.
  jan_llm::DownloadArgs d;
  // A fresh object, since `a` carries both folder arguments by now.
  d.url = host.url("/m.gguf");
  got = jan_llm::jan_download_model(app, d);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (jan_models() / "jan-v3-4b" / "Jan-v3-4b-base-instruct-Q4_K_M.gguf").string());
}

TEST_F(Download, NoArgumentsFindsTheDefaultModelInPlace) {
  // The default address is the public hub; a complete default file means no request at all.
  const fs::path dest = jan_models() / "jan-v3-4b" / "Jan-v3-4b-base-instruct-Q4_K_M.gguf";
  // Has to be in place before the call. With a smaller file or none, the default address would be
  // requested over the network.
  sparse(dest, 100'000'001);
  auto got = jan_llm::jan_download_model(app, {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, dest.string());
  // The check for a default model must find the same path that the download returned.
  EXPECT_EQ(jan_llm::jan_check_default_model(std::nullopt), dest.string());
}

TEST_F(Download, TheLongestFileNameTheFolderTakes) {
  Server host(serve(16, head_with_length(16)));
  const fs::path dir = testing_support::make_dir("long-name");
  // 255 bytes, the most one name may hold; in UTF-8 letters of two bytes each.
  std::string name;
  while (name.size() < 248) name += "\xC3\xA9";
  // The loop stops at 248 bytes, so the length is 2 + 248 + 5 = 255. A partial file's name
  // normally adds a dot, an id and an ending, which no longer fits, so this download has to work
  // without the full name in it.
  name = "ab" + name + ".gguf";
  ASSERT_EQ(name.size(), 255u);
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"), name));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(folder(dir), std::vector<std::string>{name});

  // One byte more fails as the file's creation, before any of the body is written.
  got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"), "x" + name));
  ASSERT_FALSE(got);
  // The name is now 256 bytes, and the system refuses it with ENAMETOOLONG, number 36 on Linux.
  EXPECT_EQ(got.error(), "Cannot create file: File name too long (os error 36)");
  EXPECT_EQ(folder(dir), std::vector<std::string>{name});
  // The 16 bytes arrive as a single piece, so there is one progress event: percentages that were
  // stepped over are not sent afterwards.
  EXPECT_EQ(events().size(), 3u + 1u);  // start, progress, finished; then a start event only
}

TEST_F(Download, PageGivenNamesMustBePlainNames) {
  Server host(serve(16, head_with_length(16)));
  const fs::path dir = testing_support::make_dir("names");
  // Names that could lead out of the folder or into another one: separators, an absolute path and
  // the dot entries. The last has a NUL inside and needs the explicit length 3, because the
  // constructor would otherwise stop after "a".
  const std::string bad[] = {"../escape.gguf",      "/tmp/abs.gguf", "a/b.gguf", "..", ".", "",
                             std::string("a\0b", 3)};
  for (const auto& name : bad) {
    auto got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"), name));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().rfind("Invalid destFilename ", 0), 0u) << got.error();

    // dest_dir stays unset here. If it were given, dest_dir_name would not be looked at and no
    // error would come.
    jan_llm::DownloadArgs a;
    a.url = host.url("/m.gguf");
    a.dest_dir_name = name;
    got = jan_llm::jan_download_model(app, a);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().rfind("Invalid destDirName ", 0), 0u) << got.error();
  }
  // The names are judged before anything else happens: no request, no event and no folder. That
  // the models folder is absent counts as proof because SetUp removed the whole "jan" folder from
  // the home.
  EXPECT_TRUE(host.requests().empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(folder(dir).empty());
  EXPECT_FALSE(fs::exists(jan_models()));

  // destDirName is not used, so not judged, when destDir is given.
  jan_llm::DownloadArgs a = to(dir, host.url("/m.gguf"));
  a.dest_dir_name = "../ignored";
  EXPECT_TRUE(jan_llm::jan_download_model(app, a));
}

TEST_F(Download, FolderThatCannotBeCreated) {
  const fs::path file = testing_support::make_dir("blocked") / "file";
  testing_support::write_file(file, "x");
  // The error is the one of the mkdir that failed.
  const std::pair<fs::path, const char*> cases[] = {
      {file / "sub", "Cannot create models dir: Not a directory (os error 20)"},
      {file / "sub" / "deeper", "Cannot create models dir: Not a directory (os error 20)"},
      {file, "Cannot create models dir: File exists (os error 17)"},
  };
  for (const auto& [dir, want] : cases) {
    // The address is never contacted. The folder is created first, and its failure ends the call
    // before the start event.
    auto got = jan_llm::jan_download_model(app, to(dir, "http://127.0.0.1:9/m.gguf"));
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error(), want) << dir;
  }
  EXPECT_TRUE(app.events().empty());
  // The file that stood in the way keeps its content.
  EXPECT_EQ(testing_support::read_file(file), "x");
}

TEST_F(Download, MissingParentsAreCreatedAndAnEmptyFolderIsTheWorkingFolder) {
  Server host(serve(16, head_with_length(16)));
  const fs::path base = testing_support::make_dir("parents");
  // The trailing slash must not add an empty part to the path or stop the innermost folder from
  // being created.
  auto got = jan_llm::jan_download_model(app, to(base / "a" / "b" / "c/", host.url("/m.gguf")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::file_size(base / "a/b/c/m.gguf"), 16u);

  const fs::path cwd = fs::current_path();
  const fs::path work = testing_support::make_dir("cwd-download");
  fs::current_path(work);
  got = jan_llm::jan_download_model(app, to("", host.url("/m.gguf"), "here.gguf"));
  // The working folder belongs to the whole process, so it is restored before the ASSERT that
  // could leave the test.
  fs::current_path(cwd);
  ASSERT_TRUE(got) << got.error();
  // The result stays relative, as the folder was; it is not turned into an absolute path.
  EXPECT_EQ(*got, "here.gguf");
  EXPECT_EQ(fs::file_size(work / "here.gguf"), 16u);
}

TEST_F(Download, DestinationThatIsAFolderFailsCleanly) {
  Server host(serve(16, head_with_length(16)));
  const fs::path dir = testing_support::make_dir("isdir");
  // The folder is not empty, so removing it as if it were a small leftover file would lose
  // "inside".
  testing_support::write_file(dir / "m.gguf" / "inside", "x");
  auto got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Cannot create file: Is a directory (os error 21)");
  EXPECT_EQ(folder(dir), std::vector<std::string>{"m.gguf"});
  EXPECT_TRUE(fs::is_directory(dir / "m.gguf"));
  EXPECT_EQ(events().size(), 1u);  // failed at the response's head: no progress event

  // A link to a folder is small, so it is removed like any small leftover and replaced.
  fs::create_directory_symlink(dir / "m.gguf", dir / "link.gguf");
  got = jan_llm::jan_download_model(app, to(dir, host.url("/m.gguf"), "link.gguf"));
  ASSERT_TRUE(got) << got.error();
  // symlink_status looks at the name itself without following it, so this is true when the link
  // was replaced and false when the download wrote through it.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "link.gguf")));
  EXPECT_EQ(fs::file_size(dir / "link.gguf"), 16u);
  // Removing the link must not remove anything in the folder it pointed to.
  EXPECT_EQ(folder(dir / "m.gguf"), std::vector<std::string>{"inside"});
}

// Runs `act` when the first progress event arrives, so a test can change the folder while
// the body is on its way.
class ActOnFirstProgress : public testing_support::RecordingAppHandle {
 public:
  explicit ActOnFirstProgress(std::function<void()> act) : act_(std::move(act)) {}
  void emit(std::string_view event, std::string payload_json) override {
    // The first event is the start event, so the second is the first progress event. The action
    // runs inside emit(), so the caller goes on after the folder has changed.
    if (++count_ == 2) act_();
    RecordingAppHandle::emit(event, std::move(payload_json));
  }

 private:
  std::function<void()> act_;
  int count_ = 0;
};

TEST_F(Download, FolderAppearingAtTheDestinationMidwayFailsAtTheRename) {
  Server host(serve(2 * MiB, head_with_length(2 * MiB)));
  const fs::path dir = testing_support::make_dir("late-dir");
  // The destination is free when the download starts, so any check made then passes, and the
  // obstacle is met when the finished partial file is to take its final name.
  ActOnFirstProgress late([&] { fs::create_directories(dir / "m.gguf"); });
  auto got = jan_llm::jan_download_model(late, to(dir, host.url("/m.gguf")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Cannot create file: Is a directory (os error 21)");
  EXPECT_EQ(folder(dir), std::vector<std::string>{"m.gguf"});  // the partial file is gone
  // The folder that appeared is left alone: not removed, and nothing was moved into it.
  EXPECT_TRUE(fs::is_empty(dir / "m.gguf"));
  for (const auto& [_, payload] : late.events())
    EXPECT_EQ(platform::SortedJson::parse(payload)["done"], false);
}

}  // namespace
