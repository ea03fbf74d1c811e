#include "shell/app_context.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/try.hpp"
#include "shell/embedded_files.hpp"

namespace shell {
namespace {

// Parses one version component; `whole` is used only in the error text. The end check refuses
// trailing characters, from_chars refuses signs and values beyond 64 bits, and "0" passes where
// "01" does not.
std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view whole) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || (s.size() > 1 && s[0] == '0'))
    return std::unexpected(fmt::format("invalid version {:?}", whole));
  return v;
}

// `path` is only a prefix for the error text, not a lookup path: "build." with "devUrl" reports
// `build.devUrl`, while the search stays within `obj`.
template <class T>
std::expected<T, std::string> get(const platform::SortedJson& obj, std::string_view path, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(fmt::format("configuration: missing `{}{}`", path, key));
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(fmt::format("configuration: `{}{}` has the wrong type", path, key));
  }
}

// A null or any other non-string value counts as absent here, whereas get() reports an error for
// it.
std::optional<std::string> optional_text(const platform::SortedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An absent section and one that is not an object both read as empty, so lookups in it end in
// defaults or in get()'s "missing" error. The result may refer into `obj` and must not outlive it.
const platform::SortedJson& section(const platform::SortedJson& obj, const char* key) {
  static const platform::SortedJson empty = platform::SortedJson::object();
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : empty;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return std::unexpected(fmt::format("invalid version {:?}", text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return std::unexpected(fmt::format("invalid version {:?}", text));
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected(fmt::format("invalid version {:?}", text));
  v.major = PLATFORM_TRY(number(core.substr(0, d1), text));
  v.minor = PLATFORM_TRY(number(core.substr(d1 + 1, d2 - d1 - 1), text));
  v.patch = PLATFORM_TRY(number(core.substr(d2 + 1), text));
  return v;
}

std::expected<AppConfig, std::string> parse_app_config(std::string_view document) {
  platform::SortedJson doc;
  try {
    doc = platform::SortedJson::parse(document);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("configuration does not parse: {}", e.what()));
  }
  if (!doc.is_object()) return std::unexpected(std::string("configuration must be an object"));
  AppConfig c;
  c.product_name = PLATFORM_TRY(get<std::string>(doc, "", "productName"));
  c.version = PLATFORM_TRY(get<std::string>(doc, "", "version"));
  c.identifier = PLATFORM_TRY(get<std::string>(doc, "", "identifier"));

  const auto& build = section(doc, "build");
  const auto dev = PLATFORM_TRY(get<std::string>(build, "build.", "devUrl"));
  auto dev_url = platform::url::parse(dev);
  if (!dev_url)
    return std::unexpected(fmt::format("configuration: `build.devUrl` {:?}: {}", dev, dev_url.error()));
  c.dev_url = *dev_url;
  c.frontend_dist = PLATFORM_TRY(get<std::string>(build, "build.", "frontendDist"));
  c.remove_unused_commands = build.value("removeUnusedCommands", false);

  const auto& app = section(doc, "app");
  if (auto w = app.find("windows"); w != app.end()) c.window_count = w->size();
  const auto& security = section(app, "security");
  c.csp = optional_text(security, "csp");
  c.dev_csp = optional_text(security, "devCsp");
  c.freeze_prototype = security.value("freezePrototype", false);

  const auto& bundle = section(doc, "bundle");
  c.bundle_active = bundle.value("active", false);
  c.bundle_targets = bundle.value("targets", std::string("all"));
  if (auto icons = bundle.find("icon"); icons != bundle.end()) {
    try {
      c.bundle_icons = icons->get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
      return std::unexpected(std::string("configuration: `bundle.icon` must be a list of paths"));
    }
  }
  c.plugins = section(doc, "plugins");
  return c;
}

std::expected<ApplicationContext, std::string> build_application_context() {
  ApplicationContext ctx;
  ctx.config = PLATFORM_TRY(parse_app_config(embedded::app_config.text()));

  platform::SortedJson doc = platform::SortedJson::parse(embedded::app_config.text());
  const auto& package = section(doc, "package");
  ctx.package.name = ctx.config.product_name;
  ctx.package.version = PLATFORM_TRY(parse_semver(ctx.config.version));
  ctx.package.authors = package.value("authors", std::string());
  ctx.package.description = package.value("description", std::string());
  ctx.package.package_name = package.value("packageName", std::string());

  if (embedded::window_icon.size != 32 * 32 * 4)
    return std::unexpected(fmt::format("window icon: {} bytes, expected 4096", embedded::window_icon.size));
  ctx.default_window_icon = WindowIcon{embedded::window_icon.bytes(), 32, 32};

  auto permissions = acl::resolve(embedded::capability_main.text(), acl::shell_catalogue());
  if (!permissions) return std::unexpected("permission set: " + permissions.error());
  ctx.permissions = std::move(*permissions);
  ctx.assets = &EmbeddedAssets::embedded();
  return ctx;
}

}  // namespace shell
