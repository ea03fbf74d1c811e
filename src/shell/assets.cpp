#include "shell/assets.hpp"

#include "shell/embedded_files.hpp"

namespace shell {

const EmbeddedAssets& EmbeddedAssets::embedded() {
  // Stored uncompressed: one small page, and no decompressor needed to serve it.
  static const EmbeddedAsset table[] = {{"/index.html", "text/html", embedded::index_html.bytes()}};
  static const EmbeddedAssets assets{table};
  return assets;
}

std::optional<EmbeddedAsset> EmbeddedAssets::get(std::string_view path) const {
  for (const auto& a : table_)
    if (a.path == path) return a;
  return std::nullopt;
}

}  // namespace shell
