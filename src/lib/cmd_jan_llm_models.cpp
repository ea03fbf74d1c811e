#include "lib/cmd_jan_llm_models.hpp"

#include <optional>
#include <string>

#include "jan_llm/catalogue.hpp"
#include "jan_llm/download.hpp"
#include "jan_llm/models.hpp"

namespace quorbin_lib {
namespace {

// Stands in when a call arrives without an application handle: events have nowhere to go.
class NoEvents : public platform::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  std::expected<std::filesystem::path, std::string> app_cache_dir() override {
    return std::unexpected(std::string("no application handle"));
  }
  bool eval_in_window(std::string_view, std::string) override { return false; }
};

platform::Value optional_text(const std::optional<std::string>& s) {
  return s ? platform::Value(*s) : platform::Value(nullptr);
}

}  // namespace

shell::CommandResult cmd_jan_list_models(shell::Invocation&) {
  return platform::decode::encode(jan_llm::jan_list_models());
}

shell::CommandResult cmd_jan_list_nano_quants(shell::Invocation&) { return jan_llm::jan_list_nano_quants(); }

shell::CommandResult cmd_jan_check_default_model(shell::Invocation& inv) {
  auto quant = inv.arg<std::optional<std::string>>("quant");
  if (!quant) return std::unexpected(std::move(quant.error()));
  return optional_text(jan_llm::jan_check_default_model(*quant));
}

shell::CommandResult cmd_jan_download_model(shell::Invocation& inv) {
  jan_llm::DownloadArgs args;
  for (auto [key, field] :
       {std::pair{"url", &args.url}, std::pair{"destDir", &args.dest_dir},
        std::pair{"destDirName", &args.dest_dir_name}, std::pair{"destFilename", &args.dest_filename}}) {
    auto v = inv.arg<std::optional<std::string>>(key);
    if (!v) return std::unexpected(std::move(v.error()));
    *field = std::move(*v);
  }
  NoEvents none;
  platform::AppHandle& app = inv.app ? *inv.app : static_cast<platform::AppHandle&>(none);
  auto path = jan_llm::jan_download_model(app, args);
  if (!path) return std::unexpected(std::move(path.error()));
  return platform::Value(*path);
}

}  // namespace quorbin_lib
