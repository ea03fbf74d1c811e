#pragma once
// Documents built by the tests: small PDFs written by hand (standard font, correct xref
// offsets) and Word documents assembled with libzip.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace jan_fs_fixtures {

namespace fs = std::filesystem;

// A PDF with one page per element; each line of a page's text is drawn with Helvetica.
// Text is ASCII; "(", ")" and "\" are escaped.
std::string make_pdf(const std::vector<std::string>& pages);
void write_pdf(const fs::path& p, const std::vector<std::string>& pages);

struct ZipEntry {
  std::string name;
  std::string data;
  bool store = false;    // no compression (so the test can damage the bytes)
  bool encrypt = false;  // AES-256 with a password the reader does not have
};
void write_zip(const fs::path& p, const std::vector<ZipEntry>& entries);

// An archive written byte by byte, for compression methods libzip cannot write: each
// entry's data is given already compressed with `method`, with the plain text's CRC-32 and size.
struct RawEntry {
  std::string name;
  std::uint16_t method = 0;
  std::string compressed;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
};
void write_raw_zip(const fs::path& p, const std::vector<RawEntry>& entries);
RawEntry xz_entry(const std::string& name, const std::string& plain);
RawEntry zstd_entry(const std::string& name, const std::string& plain);
// `data` as it is, marked with `method` (0: stored; others make entries no reader can open).
RawEntry marked_entry(const std::string& name, const std::string& data, std::uint16_t method);

// A Word document whose document part, one text run of `text_bytes` letters, is generated
// while it is compressed, so that a file of kilobytes expands to any size.
void write_docx_bomb(const fs::path& p, std::size_t text_bytes);

// word/document.xml around the given body, with the usual namespace.
std::string document_xml(const std::string& body);
// A minimal Word document: content types, then word/document.xml with `body`.
void write_docx(const fs::path& p, const std::string& body);
// Paragraphs, one per element, each a single text run.
std::string paragraphs(const std::vector<std::string>& texts);

}  // namespace jan_fs_fixtures
