#pragma once
// Pages the shell serves itself on its local scheme, from bytes embedded in the program.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace shell {

// The scheme of pages the shell serves itself ("quorbin://localhost/index.html").
inline constexpr std::string_view kLocalScheme = "quorbin";

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html"
  std::span<const std::uint8_t> bytes;
};

class Assets {
 public:
  // The program's table: "/index.html" only.
  static const Assets& embedded();
  // Exact lookup; paths start with '/'.
  std::optional<Asset> get(std::string_view path) const;
  std::span<const Asset> all() const { return table_; }

 private:
  explicit Assets(std::span<const Asset> table) : table_(table) {}
  std::span<const Asset> table_;
};

}  // namespace shell
