#include "jan_fs/pdf_text.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace jan_fs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPanic = "PDF parse panic — file có thể bị hỏng hoặc mã hóa không hỗ trợ";
constexpr std::string_view kNoText = "PDF này không có text (có thể là PDF scan/ảnh, cần OCR)";
constexpr std::size_t kReasonCap = 4096;

}  // namespace

std::expected<fs::path, std::string> pdf_helper_path() {
  return platform::paths::helper_program(kPdfHelperName, kPdfHelperEnv);
}

std::expected<std::string, std::string> extract_pdf_text(const std::string& path) {
  auto helper = pdf_helper_path();
  if (!helper)
    return std::unexpected(fmt::format("Lỗi parse PDF: cannot find {}: {}", kPdfHelperName, helper.error()));
  return extract_pdf_text(path, *helper, PdfLimits{});
}

std::expected<std::string, std::string> extract_pdf_text(const std::string& path, const fs::path& helper,
                                                         const PdfLimits& limits) {
  platform::process::Command cmd;
  cmd.program = helper.string();
  cmd.args = {"--max-memory-mb",
              std::to_string(limits.memory_mb),
              "--max-cpu-seconds",
              std::to_string(limits.cpu_seconds),
              "--",
              path};
  // The helper prints the whole trimmed text; one byte past the cap is enough to cut it
  // exactly, and the rest is read and dropped so the helper never blocks on the pipe.
  auto ran = platform::process::run(std::move(cmd), limits.wall_time, platform::text::kTextCap + 1);
  if (!ran)
    return std::unexpected(fmt::format("Lỗi parse PDF: cannot start {}: {}", helper.string(), ran.error()));
  platform::process::Output& out = *ran;
  if (!out.status) return std::unexpected(std::string(kPanic));
  if (out.status->code && *out.status->code == kPdfHelperReported) {
    std::string reason = platform::text::lossy_utf8(out.err.substr(0, kReasonCap));
    return std::unexpected(fmt::format("Lỗi parse PDF: {}", platform::text::trim(reason)));
  }
  if (!out.status->success()) return std::unexpected(std::string(kPanic));

  // The text is repaired, trimmed and cut in place: it is the reply, often near the cap.
  std::string text =
      platform::text::is_valid_utf8(out.out) ? std::move(out.out) : platform::text::lossy_utf8(out.out);
  // The helper trims already; a text that arrived whole is trimmed again so the reply
  // never depends on the helper having done so.
  if (!out.out_truncated) {
    const std::string_view kept = platform::text::trim(text);
    const auto start = static_cast<std::size_t>(kept.data() - text.data());
    text.erase(start + kept.size());
    text.erase(0, start);
  }
  if (text.empty()) return std::unexpected(std::string(kNoText));
  if (text.size() <= platform::text::kTextCap) return text;
  return platform::text::truncate_utf8(text, platform::text::kTextCap);
}

}  // namespace jan_fs
