#pragma once
// Pages the shell serves itself on its local scheme, from bytes embedded in the program.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace shell {

// The scheme of pages the shell serves itself ("quorbin://localhost/index.html").
inline constexpr std::string_view kLocalScheme = "quorbin";

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html"
  std::span<const std::uint8_t> bytes;
};

class EmbeddedAssets {
 public:
  // The program's table: "/index.html" only.
  static const EmbeddedAssets& embedded();
  // Exact lookup; paths start with '/'.
  std::optional<EmbeddedAsset> get(std::string_view path) const;
  std::span<const EmbeddedAsset> all() const { return table_; }

 private:
  explicit EmbeddedAssets(std::span<const EmbeddedAsset> table) : table_(table) {}
  std::span<const EmbeddedAsset> table_;
};

}  // namespace shell
