#pragma once
// The application context: the constant bundle the window shell needs before it starts
// (configuration, package information, default window icon, permission set, embedded
// assets), read from the configuration folder embedded in the program.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/url.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct AppConfig {
  std::string product_name;  // "Quorbin AI"
  std::string version;       // "0.1.2"
  std::string identifier;    // "com.quorai.code"
  platform::url::Url dev_url;
  std::string frontend_dist;  // "../desktop-shell"
  bool remove_unused_commands = false;
  std::size_t window_count = 0;  // windows of the configuration (the setup hook makes them)
  std::optional<std::string> csp, dev_csp;
  bool freeze_prototype = false;
  bool bundle_active = false;
  std::string bundle_targets;
  std::vector<std::string> bundle_icons;
  platform::SortedJson plugins = platform::SortedJson::object();  // plugin name -> settings
};

struct PackageInfo {
  std::string name;  // the product name; names the log file
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
  int width = 0, height = 0;
};

struct ApplicationContext {
  AppConfig config;
  PackageInfo package;
  std::optional<WindowIcon> app_icon;  // none: only the default window icon
  WindowIcon default_window_icon;
  acl::PermissionSet permissions;
  const EmbeddedAssets* assets = nullptr;
};

// Reads a configuration document (the embedded config/app.json in the program).
std::expected<AppConfig, std::string> parse_app_config(std::string_view document);

// Builds the context from the embedded configuration folder.
std::expected<ApplicationContext, std::string> build_application_context();

}  // namespace shell
