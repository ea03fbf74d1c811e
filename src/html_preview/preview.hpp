#pragma once
// HTML preview: the page's HTML written to a new file in the temporary folder and handed to
// the desktop's default handler. Files stay in place after the call.
// Threads: any; each call writes a file of its own.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace html_preview {

// Unicode letters, numbers and "-" stay; every other character becomes one "_".
std::string sanitize_title(std::string_view title);

// "quorbin_<sanitised title>_<milliseconds since 1970>.html"
std::string preview_file_name(std::string_view title, std::uint64_t millis);

// The command: writes the file, logs it, opens it; the reply is the file's path.
// Errors: "Failed to create temp file: {}", "Failed to write HTML content: {}",
// "Failed to open browser: {}".
std::expected<std::string, std::string> open_html_preview(std::string_view html_content,
                                                          const std::optional<std::string>& title);
// The same with the clock read as `millis`.
std::expected<std::string, std::string> open_html_preview(std::string_view html_content,
                                                          const std::optional<std::string>& title,
                                                          std::uint64_t millis);

}  // namespace html_preview
