#include "lib/cmd_html_preview.hpp"

#include "html_preview/preview.hpp"
#include "lib/reply.hpp"
#include "platform/try.hpp"

namespace quorbin_lib {
namespace {
struct PreviewArgs {
  std::string html_content;
  std::optional<std::string> title;
};
}  // namespace
}  // namespace quorbin_lib

// The text arrives under htmlContent, while title keeps its own name.
PLATFORM_RECORD(quorbin_lib::PreviewArgs, (html_content, "htmlContent"), title);

namespace quorbin_lib {

shell::CommandResult cmd_open_html_preview(shell::Invocation& inv) {
  auto a = PLATFORM_TRY(inv.args<PreviewArgs>());
  return reply(html_preview::open_html_preview(a.html_content, a.title));
}

}  // namespace quorbin_lib
