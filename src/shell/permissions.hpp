#pragma once
// The permission set: which of the window shell's own page commands ("plugin:<plugin>|<cmd>")
// a page may call, from which window and from which kind of page. The program's own commands
// carry no manifest and are not checked. GTK-free.
//
// Vocabulary: every shell command has a permission "<prefix>allow-<cmd>" (and "deny-<cmd>"),
// with '_' written '-'; the prefix is "core:<plugin>:" for the core plugins (event, app,
// window) and "<plugin>:" for the others (opener, log). Each plugin has a "...default" set;
// "core:default" gathers the core plugins' default sets; "opener:allow-open" opens files and
// addresses.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::acl {

// A window or web-view label pattern: '*' any run, '?' one character; case-sensitive.
class Pattern {
 public:
  static std::expected<Pattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

enum class Origin { Local, Remote };

struct Grant {
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  Origin origin = Origin::Local;
  std::optional<std::string> remote_url;  // remote grants only: an address pattern
  std::optional<std::string> scope;
};

// One catalogue entry: a permission and the commands (short names) it allows or denies.
struct Permission {
  std::string plugin;                 // "event", "window", "opener", ...
  std::vector<std::string> commands;  // short names ("listen", "open_url")
  bool deny = false;
};

// The window shell's catalogue of its own commands.
struct Catalogue {
  std::map<std::string, Permission, std::less<>> permissions;         // "core:event:allow-listen"
  std::map<std::string, std::vector<std::string>, std::less<>> sets;  // "core:event:default"
  // Every page command of the shell, by full name ("plugin:event|listen").
  std::vector<std::string> commands() const;
};
const Catalogue& shell_catalogue();

// "plugin:<plugin>|<command>"
std::string full_name(std::string_view plugin, std::string_view command);

struct PermissionSet {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // full command name -> grants
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  bool app_manifest = false;  // the program's own commands are checked only when set
};

// Resolves a grant document (JSON text):
//   {"identifier": "...", "windows": ["main"], "webviews": [], "local": true,
//    "remote": {"urls": [...]}, "permissions": ["core:default", "opener:allow-open", ...]}
// Unknown permissions, bad patterns and malformed documents are errors.
std::expected<PermissionSet, std::string> resolve(std::string_view document, const Catalogue& catalogue);

struct Call {
  std::string_view command;  // full name as the page sent it
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling web view
  Origin origin = Origin::Remote;
  std::string_view url;  // the page's address (remote calls)
};

// None when the call may go on; otherwise "Command {} not allowed by ACL".
std::optional<std::string> check(const PermissionSet& set, const Call& call);

}  // namespace shell::acl
