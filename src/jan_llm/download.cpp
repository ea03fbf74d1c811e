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
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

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

// Releases a download's partial file name when its call ends (the name is claimed before
// the file is created, see platform::paths::claim_name).
struct ListedPartial {
  const fs::path& path;
  ~ListedPartial() { platform::paths::release_name(path.string()); }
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
std::expected<std::pair<int, fs::path>, std::string> create_partial(const fs::path& dir,
                                                                    const std::string& file_name) {
  static std::atomic<unsigned> counter{0};
  const std::string_view stem = platform::text::cut_at_boundary(file_name, 200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = dir / fmt::format(".{}.{}-{}.part", stem, ::getpid(), counter.fetch_add(1));
    platform::paths::claim_name(p.string());
    auto fd = platform::paths::create_new(p, 0666);
    if (fd) return std::pair{*fd, p};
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
  if (auto up = create_dir_all(parent); !up) return up;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  if (fs::is_directory(dir, ec)) return {};
  return std::unexpected(err);
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> sync_and_close(int fd) {
  int rc = ::fsync(fd);
  int err = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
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

std::expected<std::string, std::string> jan_download_model(platform::AppHandle& app,
                                                           const DownloadArgs& args) {
  using platform::os_error;
  using platform::paths::to_text;

  // Names from the page become path components: only plain names, so no call can write
  // outside the folder it names.
  if (args.dest_filename && !model_download::is_plain_name(*args.dest_filename))
    return std::unexpected(fmt::format("Invalid destFilename {}: expected a plain file name",
                                       platform::text::debug_quote(*args.dest_filename)));
  if (!args.dest_dir && args.dest_dir_name && !model_download::is_plain_name(*args.dest_dir_name))
    return std::unexpected(fmt::format("Invalid destDirName {}: expected a plain folder name",
                                       platform::text::debug_quote(*args.dest_dir_name)));

  const std::string url = args.url ? *args.url : default_download_url();
  const std::string file_name = args.dest_filename.value_or(std::string(kDefaultModelFile));
  fs::path dir;
  if (args.dest_dir) {
    if (auto ok = platform::paths::check_no_nul(*args.dest_dir); !ok)
      return std::unexpected(fmt::format("Cannot create models dir: {}", ok.error()));
    dir = fs::path(*args.dest_dir);
  } else {
    dir = model_store::home_or_dot() / "jan" / "models" /
          args.dest_dir_name.value_or(std::string(kDefaultModelDirName));
  }

  if (auto made = create_dir_all(dir); !made)
    return std::unexpected(fmt::format("Cannot create models dir: {}", os_error(made.error())));

  const fs::path dest = dir / file_name;
  const std::string dest_text = to_text(dest);
  remove_stale_partials(dir, file_name);
  if (auto size = model_store::file_size(dest)) {
    if (*size > kModelPresentBytes) {
      platform::log::info(kLogTarget, "Model already present at {}", platform::log::outside(dest_text));
      emit(app, {{"done", true}, {"path", dest_text}, {"percent", 100}});
      return dest_text;
    }
    ::unlink(dest.c_str());  // a stub or an old partial copy; failure is harmless here
  }

  const std::string probe = model_download::probe_url(url);
  const platform::http::Headers ua{{"User-Agent", std::string(kUserAgent)}};

  platform::http::Request head_req;
  head_req.method = "HEAD";
  head_req.url = probe;
  head_req.headers = ua;
  head_req.timeout = kTotalTimeout;
  head_req.max_redirects = kMaxRedirects;
  std::uint64_t size = 0;
  if (auto head = platform::http::send(head_req)) size = model_download::probed_size(*head);

  const std::uint64_t total_mb = size ? (size >> 20) : kUnknownTotalMb;
  platform::log::info(kLogTarget, "Downloading model from {} ({} bytes)", platform::log::outside(url), size);
  emit(app, progress_event(0, 0, total_mb));

  platform::http::Request get_req = head_req;
  get_req.method = "GET";
  get_req.headers.emplace_back("Accept", "*/*");
  get_req.receive_buffer = kReceiveBuffer;

  // What the callbacks learnt; the first failure wins.
  bool got_head = false;
  std::optional<std::string> failure;
  int fd = -1;
  fs::path partial;
  const ListedPartial listed{partial};  // ours until this call ends
  std::uint64_t total = 0;
  std::uint64_t written = 0;
  std::uint64_t last_mb = 0;
  unsigned last_percent = 255;

  platform::http::StreamHandlers handlers;
  handlers.on_head = [&](const platform::http::Response& resp) {
    got_head = true;
    if (!resp.is_success()) {
      failure = fmt::format("HTTP {} from {}", resp.status_line(), url);
      return false;
    }
    total = size ? size : resp.content_length.value_or(0);
    auto opened =
        platform::runtime::spawn_blocking([&]() -> std::expected<std::pair<int, fs::path>, std::string> {
          // What would stop opening the destination itself (a folder there, a name too
          // long) is found out before the body, not at the rename.
          struct stat st {};
          if (::stat(dest.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
          } else if (errno == ENAMETOOLONG) {
            return std::unexpected(os_error(ENAMETOOLONG));
          }
          return create_partial(dir, file_name);
        }).get();
    if (!opened) {
      failure = "Cannot create file: background task failed";
      return false;
    }
    if (!*opened) {
      failure = fmt::format("Cannot create file: {}", opened->error());
      return false;
    }
    fd = (*opened)->first;
    partial = (*opened)->second;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (piece.empty()) return true;
    // Written here, in the transfer's own callback: the task's thread may block, and handing
    // every piece to another thread cost a wake-up and a wait per piece.
    if (auto w = write_all(fd, piece); !w) {
      failure = fmt::format("Write error: {}", w.error());
      return false;
    }
    written += piece.size();
    unsigned percent = 0;
    if (total > 0) percent = static_cast<unsigned>(std::min<std::uint64_t>(written * 100 / total, 99));
    const std::uint64_t mb = written >> 20;
    if (percent != last_percent || mb >= last_mb + kEventEveryMb) {
      last_percent = percent;
      last_mb = mb;
      emit(app, progress_event(mb, percent, total_mb));
    }
    return true;
  };

  auto streamed = platform::http::stream(get_req, handlers);

  auto discard_partial = [&] {
    if (fd >= 0) ::close(fd);
    if (!partial.empty()) ::unlink(partial.c_str());
  };
  if (!streamed || failure) {
    discard_partial();
    if (failure) return std::unexpected(*failure);
    if (!got_head) return std::unexpected(fmt::format("Request failed: {}", streamed.error().message));
    return std::unexpected(fmt::format("Stream error: {}", streamed.error().message));
  }

  auto flushed = platform::runtime::spawn_blocking([fd] { return sync_and_close(fd); }).get();
  fd = -1;
  if (!flushed || !*flushed) {
    discard_partial();
    return std::unexpected(
        fmt::format("Flush error: {}", flushed ? flushed->error() : std::string("background task failed")));
  }
  if (::rename(partial.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    discard_partial();
    // The rename is what creates the file at the destination.
    return std::unexpected(fmt::format("Cannot create file: {}", os_error(err)));
  }

  platform::log::info(kLogTarget, "Model downloaded to {}", platform::log::outside(dest_text));
  emit(app, {{"done", true},
             {"downloaded_mb", written >> 20},
             {"path", dest_text},
             {"percent", 100},
             {"total_mb", total_mb}});
  return dest_text;
}

}  // namespace jan_llm
