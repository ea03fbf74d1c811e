#include "jan_llm/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "jan_llm/catalogue.hpp"
#include "jan_llm/log_target.hpp"
#include "jan_llm/models.hpp"
#include "platform/handle.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace jan_llm {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserAgent = "Scrivlo-Desktop/1.0";
constexpr std::uint64_t kUnknownTotalMb = 2720;
constexpr std::uint64_t kEventEveryMb = 10;
constexpr auto kTotalTimeout = std::chrono::seconds(7200);
constexpr int kMaxRedirects = 20;
// Large reads: few receive calls for a multi-gigabyte body.
constexpr std::size_t kReceiveBuffer = 1 << 20;

void emit(platform::AppHandle& app, const platform::SortedJson& payload) {
  try {
    app.emit(kDownloadProgressEvent, platform::to_json_text(payload));
  } catch (...) {
    // The page may be gone; the download goes on regardless.
  }
}

platform::SortedJson progress_event(std::uint64_t downloaded_mb, unsigned percent, std::uint64_t total_mb) {
  return {{"done", false}, {"downloaded_mb", downloaded_mb}, {"percent", percent}, {"total_mb", total_mb}};
}

// A download's partial file: its descriptor and its name, which is released when the call
// ends (the name is claimed before the file is created, see platform::paths::claim_name).
struct Partial {
  platform::unique_fd fd;
  fs::path path;

  Partial() = default;
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
  ~Partial() { platform::paths::release_name(path.string()); }
  void discard() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// ".{stem}.{pid}-{n}.part" for this stem; the pid, or none for any other name.
std::optional<long> partial_owner(std::string_view name, std::string_view stem) {
  const std::string lead = "." + std::string(stem) + ".";
  constexpr std::string_view tail = ".part";
  if (name.size() <= lead.size() + tail.size() || !name.starts_with(lead) || !name.ends_with(tail))
    return std::nullopt;
  std::string_view mid = name.substr(lead.size(), name.size() - lead.size() - tail.size());
  const auto dash = mid.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  long pid = 0, n = 0;
  auto a = std::from_chars(mid.data(), mid.data() + dash, pid);
  auto b = std::from_chars(mid.data() + dash + 1, mid.data() + mid.size(), n);
  if (a.ec != std::errc() || a.ptr != mid.data() + dash || b.ec != std::errc() ||
      b.ptr != mid.data() + mid.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

// Removes the partial files of this destination that interrupted downloads left: those of
// processes that are gone, and those of this process's id that no download here owns.
void remove_stale_partials(const fs::path& dir, const std::string& file_name) {
  const std::string_view stem = platform::text::cut_at_boundary(file_name, 200);
  platform::paths::remove_leftovers(dir, [stem](std::string_view name) { return partial_owner(name, stem); });
}

// The partial file lives beside the destination so the final rename stays on one file
// system; a name per call keeps two downloads of one destination from mixing their bytes.
// Only the start of a long file name is used, so a name the folder takes always leaves
// room for the partial file's.
std::expected<std::pair<platform::unique_fd, fs::path>, std::string> create_partial(
    const fs::path& dir, const std::string& file_name) {
  static std::atomic<unsigned> counter{0};
  const std::string_view stem = platform::text::cut_at_boundary(file_name, 200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = dir / fmt::format(".{}.{}-{}.part", stem, ::getpid(), counter.fetch_add(1));
    platform::paths::claim_name(p.string());
    auto fd = platform::paths::create_new(p, 0666);
    if (fd) return std::pair{std::move(*fd), p};
    platform::paths::release_name(p.string());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return std::unexpected(fd.error());
  }
  return std::unexpected(std::string("no free name for the partial file"));
}

// mkdir for every missing folder down to `dir`, so a failure carries the error of the very
// mkdir that failed ("File exists" for a file in the way); the empty path is the working folder.
std::expected<void, int> create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  std::error_code ec;
  if (err != ENOENT) {
    if (fs::is_directory(dir, ec)) return {};
    return std::unexpected(err);
  }
  const fs::path parent = dir.parent_path();
  if (parent == dir) return std::unexpected(err);
  PLATFORM_TRY(create_dir_all(parent));
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  if (fs::is_directory(dir, ec)) return {};
  return std::unexpected(err);
}

std::expected<void, std::string> sync_and_close(platform::unique_fd fd) {
  int rc = ::fsync(fd.get());
  int err = errno;
  if (auto closed = platform::paths::close_checked(std::move(fd)); !closed && rc == 0) {
    rc = -1;
    err = closed.error();
  }
  if (rc != 0) return std::unexpected(platform::os_error(err));
  return {};
}

}  // namespace

namespace model_download {

std::string probe_url(std::string_view url) {
  if (url.find('?') != std::string_view::npos) return std::string(url);
  return fmt::format("{}?download=true", url);
}

std::optional<std::uint64_t> parse_linked_size(std::string_view value) {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::uint64_t probed_size(const platform::http::Response& head) {
  if (head.content_length) return *head.content_length;
  if (auto v = head.header("x-linked-size")) return parse_linked_size(*v).value_or(0);
  return 0;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace model_download

namespace {

// Where a download goes, from the page's arguments.
struct Target {
  std::string url;
  std::string file_name;
  fs::path dir;
  fs::path dest;
  std::string dest_text;
};

// Check: the names from the page become path components, so only plain names pass and no
// call can write outside the folder it names. The folder is made, and what interrupted
// downloads left in it is removed.
std::expected<Target, std::string> check_target(const DownloadArgs& args) {
  if (args.dest_filename && !model_download::is_plain_name(*args.dest_filename))
    return std::unexpected(fmt::format("Invalid destFilename {}: expected a plain file name",
                                       platform::text::debug_quote(*args.dest_filename)));
  if (!args.dest_dir && args.dest_dir_name && !model_download::is_plain_name(*args.dest_dir_name))
    return std::unexpected(fmt::format("Invalid destDirName {}: expected a plain folder name",
                                       platform::text::debug_quote(*args.dest_dir_name)));

  Target t;
  t.url = args.url ? *args.url : default_download_url();
  t.file_name = args.dest_filename.value_or(std::string(kDefaultModelFile));
  if (args.dest_dir) {
    if (auto ok = platform::paths::check_no_nul(*args.dest_dir); !ok)
      return std::unexpected(fmt::format("Cannot create models dir: {}", ok.error()));
    t.dir = fs::path(*args.dest_dir);
  } else {
    t.dir = model_store::home_or_dot() / "jan" / "models" /
            args.dest_dir_name.value_or(std::string(kDefaultModelDirName));
  }
  if (auto made = create_dir_all(t.dir); !made)
    return std::unexpected(fmt::format("Cannot create models dir: {}", platform::os_error(made.error())));

  t.dest = t.dir / t.file_name;
  t.dest_text = platform::paths::to_text(t.dest);
  remove_stale_partials(t.dir, t.file_name);
  return t;
}

// A model already at the destination ends the call; a stub or an old partial copy there is
// removed (failure is harmless here).
bool already_present(platform::AppHandle& app, const Target& t) {
  auto size = model_store::file_size(t.dest);
  if (!size) return false;
  if (*size > kModelPresentBytes) {
    platform::log::info(kLogTarget, "Model already present at {}", platform::log::outside(t.dest_text));
    emit(app, {{"done", true}, {"path", t.dest_text}, {"percent", 100}});
    return true;
  }
  ::unlink(t.dest.c_str());
  return false;
}

// Probe: a HEAD request for the size; 0 when unknown. Gives the request the body's GET is
// made from.
std::uint64_t probe_size(const std::string& url, platform::http::Request& head_req) {
  head_req.method = "HEAD";
  head_req.url = model_download::probe_url(url);
  head_req.headers = {{"User-Agent", std::string(kUserAgent)}};
  head_req.timeout = kTotalTimeout;
  head_req.max_redirects = kMaxRedirects;
  if (auto head = platform::http::send(head_req)) return model_download::probed_size(*head);
  return 0;
}

// What the stream's callbacks learnt; the first failure wins.
struct Transfer {
  bool got_head = false;
  std::optional<std::string> failure;
  std::uint64_t written = 0;
};

// Stream: the body into the partial file, with progress events on the way.
Transfer stream_body(platform::AppHandle& app, const Target& t, const platform::http::Request& head_req,
                     std::uint64_t size, std::uint64_t total_mb, Partial& partial) {
  platform::http::Request get_req = head_req;
  get_req.method = "GET";
  get_req.headers.emplace_back("Accept", "*/*");
  get_req.receive_buffer = kReceiveBuffer;

  Transfer tr;
  std::uint64_t total = 0;
  std::uint64_t last_mb = 0;
  unsigned last_percent = 255;

  platform::http::StreamHandlers handlers;
  handlers.on_head = [&](const platform::http::Response& resp) {
    tr.got_head = true;
    if (!resp.is_success()) {
      tr.failure = fmt::format("HTTP {} from {}", resp.status_line(), t.url);
      return false;
    }
    total = size ? size : resp.content_length.value_or(0);
    auto opened = platform::runtime::spawn_blocking(
                      [&]() -> std::expected<std::pair<platform::unique_fd, fs::path>, std::string> {
                        // What would stop opening the destination itself (a folder there, a
                        // name too long) is found out before the body, not at the rename.
                        struct stat st {};
                        if (::stat(t.dest.c_str(), &st) == 0) {
                          if (S_ISDIR(st.st_mode)) return std::unexpected(platform::os_error(EISDIR));
                        } else if (errno == ENAMETOOLONG) {
                          return std::unexpected(platform::os_error(ENAMETOOLONG));
                        }
                        return create_partial(t.dir, t.file_name);
                      })
                      .get();
    if (!opened) {
      tr.failure = "Cannot create file: background task failed";
      return false;
    }
    if (!*opened) {
      tr.failure = fmt::format("Cannot create file: {}", opened->error());
      return false;
    }
    partial.fd = std::move((*opened)->first);
    partial.path = std::move((*opened)->second);
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (piece.empty()) return true;
    // Written here, in the transfer's own callback: the task's thread may block, and handing
    // every piece to another thread cost a wake-up and a wait per piece.
    if (auto w = platform::write_all(partial.fd.get(), piece); !w) {
      tr.failure = fmt::format("Write error: {}", platform::os_error(w.error()));
      return false;
    }
    tr.written += piece.size();
    unsigned percent = 0;
    if (total > 0) percent = static_cast<unsigned>(std::min<std::uint64_t>(tr.written * 100 / total, 99));
    const std::uint64_t mb = tr.written >> 20;
    if (percent != last_percent || mb >= last_mb + kEventEveryMb) {
      last_percent = percent;
      last_mb = mb;
      emit(app, progress_event(mb, percent, total_mb));
    }
    return true;
  };

  auto streamed = platform::http::stream(get_req, handlers);
  if (!streamed && !tr.failure)
    tr.failure = tr.got_head ? fmt::format("Stream error: {}", streamed.error().message)
                             : fmt::format("Request failed: {}", streamed.error().message);
  return tr;
}

// Finish: the partial file flushed, closed and renamed into place.
std::expected<void, std::string> finish(const Target& t, Partial& partial) {
  auto flushed = platform::runtime::spawn_blocking([fd = std::move(partial.fd)]() mutable {
                   return sync_and_close(std::move(fd));
                 }).get();
  if (!flushed || !*flushed) {
    partial.discard();
    return std::unexpected(
        fmt::format("Flush error: {}", flushed ? flushed->error() : std::string("background task failed")));
  }
  if (::rename(partial.path.c_str(), t.dest.c_str()) != 0) {
    const int err = errno;
    partial.discard();
    // The rename is what creates the file at the destination.
    return std::unexpected(fmt::format("Cannot create file: {}", platform::os_error(err)));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> jan_download_model(platform::AppHandle& app,
                                                           const DownloadArgs& args) {
  const Target t = PLATFORM_TRY(check_target(args));
  if (already_present(app, t)) return t.dest_text;

  platform::http::Request head_req;
  const std::uint64_t size = probe_size(t.url, head_req);
  const std::uint64_t total_mb = size ? (size >> 20) : kUnknownTotalMb;
  platform::log::info(kLogTarget, "Downloading model from {} ({} bytes)", platform::log::outside(t.url),
                      size);
  emit(app, progress_event(0, 0, total_mb));

  Partial partial;  // ours until this call ends
  const Transfer tr = stream_body(app, t, head_req, size, total_mb, partial);
  if (tr.failure) {
    partial.discard();
    return std::unexpected(*tr.failure);
  }
  PLATFORM_TRY(finish(t, partial));

  platform::log::info(kLogTarget, "Model downloaded to {}", platform::log::outside(t.dest_text));
  emit(app, {{"done", true},
             {"downloaded_mb", tr.written >> 20},
             {"path", t.dest_text},
             {"percent", 100},
             {"total_mb", total_mb}});
  return t.dest_text;
}

}  // namespace jan_llm
