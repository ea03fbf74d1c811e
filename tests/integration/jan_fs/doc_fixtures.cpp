/*
 * Builds PDF, ZIP and Word files from plain strings, so that a test controls the exact bytes a
 * reader meets. The PDF half turns page text into numbered objects and then writes the table of
 * their byte offsets. The ZIP half has two routes: libzip packs ordinary, encrypted and generated
 * entries, while a hand-made writer takes entries that were compressed beforehand and copies their
 * header fields as given. Word documents are thin layers over these, as paragraphs go into a body,
 * the body into the XML wrapper, and the wrapper into an archive entry. Failures reported by
 * libzip or by the compressors are thrown as std::runtime_error.
 */
#include "integration/jan_fs/doc_fixtures.hpp"

#include <lzma.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace jan_fs_fixtures {

namespace {

// Parentheses delimit a PDF string and the backslash is its escape character, so each gets a
// backslash in front: a(b) becomes a\(b\).
std::string escape_pdf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Draws one string per line of text. Td places the first line near the top left of the page, and
// T* moves down by the 14 units that TL sets. Empty text still yields one empty string, so the
// stream is valid for a blank page.
std::string content_stream(const std::string& text) {
  std::string s = "BT /F1 12 Tf 14 TL 72 750 Td\n";
  std::size_t pos = 0;
  // The bound is <= because pos may equal the size after a final newline: for "a\n" the second
  // pass starts at 2, takes an empty line and leaves through the break.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    s += "(" + escape_pdf(line) + ") Tj T*\n";
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  s += "ET\n";
  return s;
}

}  // namespace

std::string make_pdf(const std::vector<std::string>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page.
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 4 + 2i and its content is object 5 + 2i, so two pages give "4 0 R 6 0 R ".
  // The push order below must match this numbering, as an object's number is its index plus one.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string content = content_stream(pages[i]);
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    // The length covers the content alone. The content ends in a newline, which puts endstream on
    // its own line.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "endstream");
  }
  // The comment line with bytes above 127 tells tools that the file is binary.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first digit of "N 0
    // obj".
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // The table has one row more than there are objects, because row 0 is the head of the free list.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char line[32];
    // A row must be exactly 20 bytes, since readers find row n by multiplication: 10 digits, a
    // space, 5 digits, a space, the letter, a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

void write_pdf(const fs::path& p, const std::vector<std::string>& pages) {
  std::ofstream(p, std::ios::binary) << make_pdf(pages);
}

// The sources borrow the strings in entries (the last argument 0 means libzip does not free them).
// libzip reads them in zip_close, so entries must stay unchanged until then.
void write_zip(const fs::path& p, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
    auto i = static_cast<zip_uint64_t>(idx);
    zip_set_file_compression(za, i, e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
    if (e.encrypt && zip_file_set_encryption(za, i, ZIP_EM_AES_256, "secret") != 0)
      throw std::runtime_error(std::string("zip_file_set_encryption: ") + zip_strerror(za));
  }
  // Compression, encryption and writing happen here, so errors in those steps surface at this call
  // and not in the loop.
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

namespace {

// Content of head, then fill copies of one letter, then tail. The middle part is just a count, so
// a huge entry takes little memory; pos runs over all three parts as one range.
struct Generated {
  std::string head, tail;
  std::size_t fill = 0;
  std::size_t pos = 0;
  std::size_t size() const { return head.size() + fill + tail.size(); }
};

// The source callback that libzip drives while it closes the archive: open rewinds, read hands out
// the next bytes, stat gives the total size. A read that returns 0 marks the end.
zip_int64_t generate(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* g = static_cast<Generated*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      g->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto* out = static_cast<char*>(data);
      std::size_t n = 0;
      // Each pass stops at the edge of a part, so one read can span several. With head 10, fill 5,
      // tail 3 and len 12, the first read copies 10 head bytes and 2 letters; the next copies 3
      // letters and the 3 tail bytes.
      while (n < len && g->pos < g->size()) {
        std::size_t p = g->pos, room = static_cast<std::size_t>(len) - n, take;
        if (p < g->head.size()) {
          take = std::min(room, g->head.size() - p);
          std::memcpy(out + n, g->head.data() + p, take);
        } else if (p < g->head.size() + g->fill) {
          take = std::min(room, g->head.size() + g->fill - p);
          std::memset(out + n, 'a', take);
        } else {
          std::size_t t = p - g->head.size() - g->fill;
          take = std::min(room, g->tail.size() - t);
          std::memcpy(out + n, g->tail.data() + t, take);
        }
        n += take;
        g->pos += take;
      }
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;
      st->size = g->size();
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return 2 * sizeof(int);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // No seek command is declared, so libzip reads the content from front to back. The list ends
      // at -1.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

}  // namespace

// g lives on this stack frame and the callback uses it during zip_close, so the close must happen
// before the function returns.
void write_docx_bomb(const fs::path& p, std::size_t text_bytes) {
  Generated g;
  std::string xml = document_xml("<w:p><w:r><w:t>@</w:t></w:r></w:p>");
  // The @ marks where the generated letters go. It is the first one in the XML because the wrapper
  // contains none.
  auto at = xml.find('@');
  g.head = xml.substr(0, at);
  g.tail = xml.substr(at + 1);
  g.fill = text_bytes;
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  zip_source_t* src = zip_source_function(za, generate, &g);
  zip_int64_t idx = zip_file_add(za, "word/document.xml", src, 0);
  if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

namespace {

// ZIP numbers are stored low byte first, whatever the host's byte order: 0x0304 becomes 04 03.
void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first, so 0x04034b50 is written as 50 4b 03 04, the "PK" mark of a local
// header.
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

std::uint32_t crc_of(const std::string& plain) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
}

}  // namespace

// Writes each entry's local header and data, and collects a matching central header on the side.
// The central directory and the end record follow the last entry. Method, CRC and size are copied
// unchecked, which lets a test write false ones.
void write_raw_zip(const fs::path& p, const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Both header kinds share these fields in this order. The central one adds its extra fields
    // and the offset of the local header, which was taken before that header was appended.
    auto header = [&](std::string& s, bool is_central) {
      put32(s, is_central ? 0x02014b50 : 0x04034b50);
      if (is_central) put16(s, 63);  // made by
      put16(s, 63);                  // needed to extract
      put16(s, 0);                   // flags
      put16(s, e.method);
      put16(s, 0);     // time
      put16(s, 0x21);  // date: 1980-01-01
      put32(s, e.crc);
      put32(s, static_cast<std::uint32_t>(e.compressed.size()));
      put32(s, e.size);
      put16(s, static_cast<std::uint32_t>(e.name.size()));
      put16(s, 0);  // extra
      if (is_central) {
        put16(s, 0);  // comment
        put16(s, 0);  // disk
        put16(s, 0);  // internal attributes
        put32(s, 0);  // external attributes
        put32(s, offset);
      }
      s += e.name;
    };
    header(out, false);
    out += e.compressed;
    header(central, true);
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive; they agree as there is one
  // disk.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  std::ofstream(p, std::ios::binary) << out;
}

// The buffer starts at the worst-case size and shrinks to the bytes written. The CRC-64 belongs to
// the xz stream, while the entry carries the CRC-32 of the plain text for ZIP.
RawEntry xz_entry(const std::string& name, const std::string& plain) {
  std::string buf(lzma_stream_buffer_bound(plain.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
                              plain.size(), reinterpret_cast<uint8_t*>(buf.data()), &pos,
                              buf.size()) != LZMA_OK)
    throw std::runtime_error("xz encoding failed");
  buf.resize(pos);
  return {name, 95, buf, crc_of(plain), static_cast<std::uint32_t>(plain.size())};
}

RawEntry zstd_entry(const std::string& name, const std::string& plain) {
  std::string buf(ZSTD_compressBound(plain.size()), '\0');
  std::size_t n = ZSTD_compress(buf.data(), buf.size(), plain.data(), plain.size(), 3);
  // One return value carries either the size or an error code, so it must be tested before it is
  // used as a length.
  if (ZSTD_isError(n)) throw std::runtime_error("zstd encoding failed");
  buf.resize(n);
  return {name, 93, buf, crc_of(plain), static_cast<std::uint32_t>(plain.size())};
}

// Size and CRC describe the data as it stands, so with method 0 the entry is consistent; with
// another method just the label differs.
RawEntry marked_entry(const std::string& name, const std::string& data, std::uint16_t method) {
  return {name, method, data, crc_of(data), static_cast<std::uint32_t>(data.size())};
}

// The body is inserted without escaping or checks, so a caller can also build malformed XML with
// it.
std::string document_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "<w:sectPr/></w:body></w:document>";
}

void write_docx(const fs::path& p, const std::string& body) {
  write_zip(p, {{"[Content_Types].xml", R"(<?xml version="1.0"?><Types/>)"},
                {"word/document.xml", document_xml(body)}});
}

// Texts go in as they are, so a caller writes &amp; for an ampersand. The xml:space attribute
// declares blanks at the ends of a run significant.
std::string paragraphs(const std::vector<std::string>& texts) {
  std::string body;
  for (const auto& t : texts) body += "<w:p><w:r><w:t xml:space=\"preserve\">" + t + "</w:t></w:r></w:p>";
  return body;
}

}  // namespace jan_fs_fixtures
