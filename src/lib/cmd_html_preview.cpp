#include "lib/cmd_html_preview.hpp"

#include "html_preview/preview.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_open_html_preview(shell::Invocation& inv) {
  auto html = inv.arg<std::string>("htmlContent");
  if (!html) return std::unexpected(std::move(html.error()));
  auto title = inv.arg<std::optional<std::string>>("title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto path = html_preview::open_html_preview(*html, *title);
  if (!path) return std::unexpected(std::move(path.error()));
  return platform::Value(std::move(*path));
}

}  // namespace quorbin_lib
