// quorbin-pdf-text: prints the text of one PDF document, trimmed of Unicode white space.
// The host runs it as a child process so that a document that crashes, hangs or bloats
// the PDF library ends only this process; the limits below make a runaway end early.
//
//   quorbin-pdf-text [--max-memory-mb N] [--max-cpu-seconds N] -- FILE
//
// Exit 0: the text on standard output. Exit 2: the reason on standard error.
// Any other end (another code, a signal) means the extraction broke down.
#include <fcntl.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"
#include "platform/os.hpp"

namespace {

constexpr int kReported = 2;
constexpr int kUsage = 64;
constexpr int kFault = 70;

// The library's last complaint, used as the reason when a load fails without one.
std::string g_last_message;

// poppler-cpp prefixes its messages with "error: " or "error (offset): ".
void keep_message(const std::string& msg, void*) {
  std::string_view m = msg;
  if (m.starts_with("error")) {
    auto colon = m.find(": ");
    if (colon != std::string_view::npos && colon < 32) m.remove_prefix(colon + 2);
  }
  g_last_message = m;
}

// AddressSanitizer reserves terabytes of address space for its shadow memory, so under it an
// address-space limit would end every run; such a build keeps the CPU limit and the host's clock.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

void set_limit(int resource, rlim_t value) {
  rlimit lim{value, value};
  setrlimit(resource, &lim);
}

[[noreturn]] void report(std::string_view reason) {
  std::fwrite(reason.data(), 1, reason.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(kReported);
}

// Byte offsets of the text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

int run(const std::string& path) {
  poppler::set_debug_error_function(keep_message, nullptr);

  // Report an unreadable file with the system's reason rather than a parser message, and
  // never wait on a FIFO or read a device that does not end.
  {
    const platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) report(std::strerror(errno));
    struct stat st {};
    if (!(::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))) report("not a regular file");
  }

  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) {
    std::string reason = g_last_message.empty() ? "not a readable PDF document" : g_last_message;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    report(reason);
  }
  if (doc->is_locked()) report("the document is encrypted and needs a password");

  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 =
        page->text(page->page_rect(), poppler::page::non_raw_non_physical_layout).to_utf8();
    if (i > 0) text.push_back('\n');
    text.append(utf8.data(), utf8.size());
  }
  if (!platform::write_all(STDOUT_FILENO, trim_white_space(text))) return kFault;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long memory_mb = 0, cpu_seconds = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if ((a == "--max-memory-mb" || a == "--max-cpu-seconds") && i + 1 < argc) {
      unsigned long v = std::strtoul(argv[++i], nullptr, 10);
      (a == "--max-memory-mb" ? memory_mb : cpu_seconds) = v;
      continue;
    }
    std::fprintf(stderr, "usage: quorbin-pdf-text [--max-memory-mb N] [--max-cpu-seconds N] -- FILE\n");
    return kUsage;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: quorbin-pdf-text [--max-memory-mb N] [--max-cpu-seconds N] -- FILE\n");
    return kUsage;
  }

  set_limit(RLIMIT_CORE, 0);  // a crash on a hostile file leaves no core file behind
  if (kLimitAddressSpace && memory_mb > 0) set_limit(RLIMIT_AS, static_cast<rlim_t>(memory_mb) * 1024 * 1024);
  if (cpu_seconds > 0) set_limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds));

  try {
    return run(argv[i]);
  } catch (const std::bad_alloc&) {
    return kFault;
  } catch (...) {
    return kFault;
  }
}
