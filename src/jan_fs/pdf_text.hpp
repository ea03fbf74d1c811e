#pragma once
// PDF text through the quorbin-pdf-text helper, so that a file that crashes, hangs or
// bloats the PDF library ends only the helper.
// Threads: any; each call runs its own helper process.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace jan_fs {

// Names the helper executable in place of the one beside the host (tests, packaging).
inline constexpr const char* kPdfHelperEnv = "QUORBIN_PDF_HELPER";
inline constexpr const char* kPdfHelperName = "quorbin-pdf-text";

// What the helper may spend on one document before it counts as a fault.
struct PdfLimits {
  std::chrono::milliseconds wall_time{std::chrono::seconds(120)};
  unsigned cpu_seconds = 120;
  std::size_t memory_mb = 1024;
};

// $QUORBIN_PDF_HELPER when set and not empty, else the installed quorbin-pdf-text
// (platform::paths::helper_program).
std::expected<std::filesystem::path, std::string> pdf_helper_path();

// Errors: "PDF parse panic — file có thể bị hỏng hoặc mã hóa không hỗ trợ",
// "Lỗi parse PDF: {}", "PDF này không có text (có thể là PDF scan/ảnh, cần OCR)".
std::expected<std::string, std::string> extract_pdf_text(const std::string& path);
std::expected<std::string, std::string> extract_pdf_text(const std::string& path,
                                                         const std::filesystem::path& helper,
                                                         const PdfLimits& limits);

// The helper's exit codes: 0 with the trimmed text on stdout; kPdfHelperReported with the
// extractor's reason on stderr. Anything else (another code, a signal) is a fault.
inline constexpr int kPdfHelperReported = 2;

}  // namespace jan_fs
