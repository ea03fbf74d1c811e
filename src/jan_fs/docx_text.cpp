#include "jan_fs/docx_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <lzma.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "jan_fs/open_input.hpp"
#include "platform/handle.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace jan_fs {

namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";

std::string zip_code_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// The reader's first fatal error (else its first error), as "message (line N, column M)".
// Only a failed read ends the walk: namespace complaints are errors to libxml2 but not
// faults of the document's structure.
struct XmlErrors {
  std::string fatal;
  std::string other;
};

void on_xml_error(void* arg, xmlErrorPtr error) {
  auto* errors = static_cast<XmlErrors*>(arg);
  if (!error || error->level < XML_ERR_ERROR) return;
  std::string& slot = error->level == XML_ERR_FATAL ? errors->fatal : errors->other;
  if (!slot.empty()) return;
  std::string msg = error->message ? error->message : "unknown XML error";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  slot = fmt::format("{} (line {}, column {})", msg, error->line, error->int2);
}

// Character data that cannot be decoded (an undeclared entity, a bad character reference,
// bytes that are not UTF-8) is dropped piece by piece, as the walk promises, instead of
// ending the whole document as libxml2 would. A piece is the character data between two
// pieces of markup; markup that is not UTF-8 gets U+FFFD in place of the bad bytes.

bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A predefined entity or a character reference to an XML character (name without "&" and ";").
bool reference_resolves(std::string_view ref) {
  if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos") return true;
  if (!ref.starts_with('#')) return false;
  ref.remove_prefix(1);
  unsigned base = 10;
  if (ref.starts_with('x')) {
    base = 16;
    ref.remove_prefix(1);
  }
  if (ref.empty()) return false;
  std::uint32_t value = 0;
  for (char c : ref) {
    unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                     : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                            : 99;
    if (digit >= base) return false;
    value = value * base + digit;
    if (value > 0x10FFFF) return false;
  }
  return is_xml_char(value);
}

// Whether a piece of character data decodes: UTF-8 of XML characters, every reference resolved.
bool text_decodes(std::string_view s) {
  if (!platform::text::is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '&') {
      auto semi = s.find(';', i + 1);
      if (semi == std::string_view::npos || !reference_resolves(s.substr(i + 1, semi - i - 1))) return false;
      i = semi + 1;
      continue;
    }
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_xml_char(c)) return false;
    i += len;
  }
  return true;
}

// One past the markup that starts at `at` (a "<"); npos when it does not end.
std::size_t markup_end(std::string_view xml, std::size_t at) {
  auto past = [&](std::string_view close, std::size_t from) {
    auto found = xml.find(close, from);
    return found == std::string_view::npos ? found : found + close.size();
  };
  const std::string_view rest = xml.substr(at);
  if (rest.starts_with("<!--")) return past("-->", at + 4);
  if (rest.starts_with("<![CDATA[")) return past("]]>", at + 9);
  if (rest.starts_with("<?")) return past("?>", at + 2);
  // A tag, or a declaration such as DOCTYPE with its internal subset in brackets.
  const bool declaration = rest.starts_with("<!");
  char quote = 0;
  int depth = 0;
  for (std::size_t j = at + 1; j < xml.size(); ++j) {
    const char c = xml[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (declaration && depth > 0 && xml.substr(j).starts_with("<!--")) {
      j = past("-->", j + 4);
      if (j == std::string_view::npos) return j;
      --j;
    } else if (declaration && c == '[') {
      ++depth;
    } else if (declaration && c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// The clean-up reads the part as UTF-8; a part in UTF-16, or one that declares another
// encoding, is left to libxml2's own decoding.
bool read_as_utf8(std::string_view xml) {
  if (xml.starts_with("\xFE\xFF") || xml.starts_with("\xFF\xFE")) return false;
  if (xml.size() >= 2 && (xml[0] == '\0' || xml[1] == '\0')) return false;
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  if (!xml.starts_with("<?xml")) return true;
  std::string_view decl = xml.substr(0, xml.find("?>"));
  auto at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  auto open = decl.find_first_of("\"'", at);
  if (open == std::string_view::npos) return true;
  auto close = decl.find(decl[open], open + 1);
  std::string name = platform::text::to_lower(decl.substr(open + 1, close - open - 1));
  return name == "utf-8" || name == "utf8";
}

// Nothing but an optional XML declaration and character data.
bool without_markup(std::string_view xml) {
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  if (xml.starts_with("<?xml")) {
    auto end = xml.find("?>");
    if (end == std::string_view::npos) return false;
    xml.remove_prefix(end + 2);
  }
  return xml.find('<') == std::string_view::npos;
}

// The part without the character data that cannot be decoded; none when nothing changes
// (the usual case, so that no copy is made).
std::optional<std::string> without_undecodable_text(std::string_view xml) {
  std::optional<std::string> out;
  if (!read_as_utf8(xml)) return out;
  std::size_t copied = 0;  // xml[0, copied) is in `out` already, once it exists
  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (!out) out.emplace();
    out->append(xml.substr(copied, from - copied));
    out->append(with);
    copied = to;
  };
  std::size_t pos = 0;
  while (pos < xml.size()) {
    const std::size_t lt = xml.find('<', pos);
    const std::size_t text_end = lt == std::string_view::npos ? xml.size() : lt;
    if (text_end > pos && !text_decodes(xml.substr(pos, text_end - pos))) replace(pos, text_end, {});
    if (lt == std::string_view::npos) break;
    const std::size_t end = markup_end(xml, lt);
    if (end == std::string_view::npos) break;  // the reader reports what is cut short
    const std::string_view markup = xml.substr(lt, end - lt);
    if (!platform::text::is_valid_utf8(markup)) replace(lt, end, platform::text::lossy_utf8(markup));
    pos = end;
  }
  if (out) out->append(xml.substr(copied));
  return out;
}

bool name_is(const xmlChar* name, std::string_view want) {
  return name && std::string_view(reinterpret_cast<const char*>(name)) == want;
}

std::string too_large(std::size_t limit) {
  return fmt::format("{} is larger than {} bytes when decompressed", kDocumentPart, limit);
}

// Who decompresses an entry: libzip, or this unit for the xz and zstd methods that the
// system's libzip may have been built without.
enum class Codec { Library, Xz, Zstd };
constexpr zip_uint16_t kMethodZstd = 93;
constexpr zip_uint16_t kMethodXz = 95;

Codec own_codec(const zip_stat_t& st) {
  if (!(st.valid & ZIP_STAT_COMP_METHOD)) return Codec::Library;
  if (st.comp_method == kMethodXz && !zip_compression_method_supported(kMethodXz, 0)) return Codec::Xz;
  if (st.comp_method == kMethodZstd && !zip_compression_method_supported(kMethodZstd, 0)) return Codec::Zstd;
  return Codec::Library;
}

// The whole entry as libzip delivers it, at most `limit` bytes.
std::expected<std::string, std::string> read_entry(zip_file_t* entry, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf, sizeof buf);
    if (n < 0) return std::unexpected(std::string(zip_file_strerror(entry)));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(too_large(limit));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> decompress_xz(std::string_view in, std::size_t limit) {
  lzma_stream strm = LZMA_STREAM_INIT;
  // The decoder's own memory is bounded too (dictionary of a hostile stream).
  if (lzma_stream_decoder(&strm, std::uint64_t{256} << 20, LZMA_CONCATENATED) != LZMA_OK)
    return std::unexpected(zip_code_text(ZIP_ER_MEMORY));
  platform::c_ptr<lzma_stream, lzma_end> guard(&strm);
  strm.next_in = reinterpret_cast<const uint8_t*>(in.data());
  strm.avail_in = in.size();
  std::string out;
  uint8_t buf[64 * 1024];
  for (;;) {
    strm.next_out = buf;
    strm.avail_out = sizeof buf;
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    std::size_t produced = sizeof buf - strm.avail_out;
    if (out.size() + produced > limit) return std::unexpected(too_large(limit));
    out.append(reinterpret_cast<const char*>(buf), produced);
    if (ret == LZMA_STREAM_END) return out;
    if (ret != LZMA_OK) return std::unexpected(zip_code_text(ZIP_ER_COMPRESSED_DATA));
  }
}

std::expected<std::string, std::string> decompress_zstd(std::string_view in, std::size_t limit) {
  platform::c_ptr<ZSTD_DStream, ZSTD_freeDStream> ds(ZSTD_createDStream());
  if (!ds) return std::unexpected(zip_code_text(ZIP_ER_MEMORY));
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  char buf[64 * 1024];
  std::size_t last = 1;
  while (input.pos < input.size || last != 0) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    last = ZSTD_decompressStream(ds.get(), &output, &input);
    if (ZSTD_isError(last)) return std::unexpected(zip_code_text(ZIP_ER_COMPRESSED_DATA));
    if (out.size() + output.pos > limit) return std::unexpected(too_large(limit));
    out.append(buf, output.pos);
    // Input used up with a frame still open and nothing more coming out: cut short.
    if (input.pos == input.size && last != 0 && output.pos < sizeof buf)
      return std::unexpected(zip_code_text(ZIP_ER_COMPRESSED_DATA));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> docx_runs_text(std::string_view xml) {
  // A part without any markup (empty, only white space or bare text) has no text run;
  // the events simply end, where libxml2 would complain that no root element came.
  if (without_markup(xml)) return std::string();
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  const std::optional<std::string> cleaned = without_undecodable_text(xml);
  if (cleaned) xml = *cleaned;

  // Default parser settings: no entity substitution and no DTD loading, so external
  // entities are never fetched; NONET forbids the network outright.
  platform::c_ptr<xmlTextReader, xmlFreeTextReader> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET));
  if (!reader) return std::unexpected(std::string("cannot create the XML reader"));
  XmlErrors errors;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), on_xml_error, &errors);

  std::string out;
  bool in_text_run = false;
  int ret;
  while ((ret = xmlTextReaderRead(reader.get())) == 1) {
    const xmlChar* name = xmlTextReaderConstName(reader.get());
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT:
        if (xmlTextReaderIsEmptyElement(reader.get()) == 1) {
          if (name_is(name, "w:br"))
            out.push_back('\n');
          else if (name_is(name, "w:tab"))
            out.push_back('\t');
        } else if (name_is(name, "w:t")) {
          in_text_run = true;
        }
        break;
      case XML_READER_TYPE_END_ELEMENT:
        if (name_is(name, "w:t"))
          in_text_run = false;
        else if (name_is(name, "w:p"))
          out.push_back('\n');
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        if (in_text_run) {
          if (const xmlChar* value = xmlTextReaderConstValue(reader.get()))
            out += reinterpret_cast<const char*>(value);
        }
        break;
      default:
        break;
    }
  }
  if (ret < 0) {
    if (!errors.fatal.empty()) return std::unexpected(std::move(errors.fatal));
    if (!errors.other.empty()) return std::unexpected(std::move(errors.other));
    return std::unexpected(std::string("malformed XML"));
  }
  return out;
}

std::string clean_lines(std::string_view text) {
  std::string cleaned;
  int empty_run = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;

    line = platform::text::trim(line);
    if (!line.empty()) {
      cleaned.append(line);
      cleaned.push_back('\n');
      empty_run = 0;
    } else if (++empty_run == 1) {
      cleaned.push_back('\n');
    }
  }
  return std::string(platform::text::trim(cleaned));
}

std::expected<std::string, std::string> extract_docx_text(const std::string& path,
                                                          std::size_t max_part_bytes) {
  platform::unique_fd fd = PLATFORM_TRY(open_input(path));

  int code = 0;
  // The archive owns the descriptor once opened; a failed zip_fdopen leaves it with us.
  platform::c_ptr<zip_t, zip_discard> archive(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
  if (!archive) return std::unexpected(fmt::format("Không phải DOCX hợp lệ: {}", zip_code_text(code)));
  fd.release();

  std::string part;
  bool found = false;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < entries && !found; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Only the document part is opened: another entry that cannot be (encrypted, or in a
    // method the reader lacks) says nothing about the text.
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!name || std::string_view(name) != kDocumentPart) continue;

    found = true;
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(archive.get(), index, 0, &st);
    const Codec codec = own_codec(st);
    platform::c_ptr<zip_file_t, zip_fclose> entry(
        zip_fopen_index(archive.get(), index, codec == Codec::Library ? 0 : ZIP_FL_COMPRESSED));
    if (!entry) return std::unexpected(std::string(zip_strerror(archive.get())));
    std::string data = PLATFORM_TRY(read_entry(entry.get(), max_part_bytes));
    if (codec == Codec::Library) {
      part = std::move(data);
    } else {
      std::string plain = PLATFORM_TRY(codec == Codec::Xz ? decompress_xz(data, max_part_bytes)
                                                          : decompress_zstd(data, max_part_bytes));
      if ((st.valid & ZIP_STAT_CRC) &&
          crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())) != st.crc)
        return std::unexpected(zip_code_text(ZIP_ER_CRC));
      part = std::move(plain);
    }
  }
  if (!found) return std::unexpected(std::string("Không tìm thấy word/document.xml trong DOCX"));

  auto runs = docx_runs_text(part);
  if (!runs) return std::unexpected(fmt::format("Lỗi parse XML DOCX: {}", runs.error()));
  std::string cleaned = clean_lines(*runs);
  if (cleaned.empty()) return std::unexpected(std::string("Không thể đọc nội dung từ DOCX này"));
  return platform::text::truncate_utf8(cleaned, platform::text::kTextCap);
}

}  // namespace jan_fs
