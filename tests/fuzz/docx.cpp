// Word documents as arbitrary bytes. The first byte chooses what the rest is:
//   0  a whole file, read as a Word document;
//   1  the document part (XML), read for its text runs;
//   2  an xz stream and 3  a zstd stream: the compressed document part of a generated
//      archive, after 4 bytes of its CRC-32 and 4 of its size (little-endian), so that the
//      reader's own decoders see it.
// Nothing may crash; text that comes out is trimmed UTF-8.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_check.hpp"
#include "jan_fs/docx_text.hpp"
#include "platform/text.hpp"

namespace {

// A decompressed part larger than this is refused, as a larger one is by the host; small,
// so that a bomb costs little time.
constexpr std::size_t kPartLimit = 1 << 20;

void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// One entry, word/document.xml, holding `data` compressed with `method`.
std::string archive(std::uint16_t method, std::string_view data, std::uint32_t crc,
                    std::uint32_t plain_size) {
  const std::string_view name = "word/document.xml";
  std::string out, central;
  for (bool is_central : {false, true}) {
    std::string& s = is_central ? central : out;
    put32(s, is_central ? 0x02014b50 : 0x04034b50);
    if (is_central) put16(s, 63);
    put16(s, 63);
    put16(s, 0);
    put16(s, method);
    put16(s, 0);
    put16(s, 0x21);
    put32(s, crc);
    put32(s, static_cast<std::uint32_t>(data.size()));
    put32(s, plain_size);
    put16(s, static_cast<std::uint32_t>(name.size()));
    put16(s, 0);
    if (is_central) {
      put16(s, 0);
      put16(s, 0);
      put16(s, 0);
      put32(s, 0);
      put32(s, 0);
    }
    s += name;
    if (!is_central) s += data;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The reader takes a path: one file in memory, rewritten for every input.
std::string read_as_file(std::string_view bytes) {
  static const int fd = memfd_create("fuzz-docx", 0);
  FUZZ_EXPECT(fd >= 0);
  FUZZ_EXPECT(ftruncate(fd, 0) == 0);
  FUZZ_EXPECT(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  return "/proc/self/fd/" + std::to_string(fd);
}

void check_text(const std::string& text) {
  FUZZ_EXPECT(platform::text::is_valid_utf8(text));
  FUZZ_EXPECT(platform::text::trim(text) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] & 3;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  if (mode == 1) {
    if (auto runs = jan_fs::docx_runs_text(rest)) check_text(jan_fs::clean_lines(*runs));
    return 0;
  }
  std::string file;
  if (mode == 0) {
    file = std::string(rest);
  } else {
    if (rest.size() < 8) return 0;
    file = archive(mode == 2 ? 95 : 93, rest.substr(8), le32(data + 1), le32(data + 5));
  }
  if (auto text = jan_fs::extract_docx_text(read_as_file(file), kPartLimit)) check_text(*text);
  return 0;
}
