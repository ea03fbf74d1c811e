/*
 * Turns a JSON grant document into lists of grants per command and decides from them whether a
 * page's call may run. resolve() reads labels and origins into grants, expands each permission
 * name through the catalogue, and copies the grants to the denied or allowed map under every
 * command the name covers. check() looks the called command up in those maps, denials first, and
 * refuses when no allowing grant counts. Keys come from full_name(), and check() compares them
 * with the command text just as the page sent it, so the two spellings must agree.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "platform/try.hpp"

namespace shell::acl {

// Checks the text and keeps it unchanged; matches() interprets it anew on each call.
std::expected<Pattern, std::string> Pattern::compile(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty label pattern"));
  // Labels are plain names; a pattern with a character a label cannot hold names nothing.
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      return std::unexpected(fmt::format("invalid character in label pattern {:?}", text));
  }
  Pattern p;
  p.text_ = std::string(text);
  return p;
}

bool Pattern::matches(std::string_view label) const {
  // Iterative glob with backtracking to the last '*'.
  std::size_t p = 0, s = 0, star = std::string::npos, mark = 0;
  const std::string_view pat = text_;
  while (s < label.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == label[s])) {
      ++p;
      ++s;
    } else if (p < pat.size() && pat[p] == '*') {
      // The star first stands for an empty run; mark remembers where in the label the rest of the
      // pattern was tried.
      star = p++;
      mark = s;
    } else if (star != std::string::npos) {
      // Lets the last star swallow one more byte and retries. With "a*bc" and "abbc", 'c' fails
      // against the second 'b', so p returns to 2 and s moves to 2, and "bc" then matches. Earlier
      // stars need no retry, since the last one can take up any extra length.
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The whole pattern must be used up: "main-2" does not match the label "main", while "main*"
  // does.
  return p == pat.size();
}

std::string full_name(std::string_view plugin, std::string_view command) {
  return fmt::format("plugin:{}|{}", plugin, command);
}

namespace {

// Only permission names are dashed. The commands inside a permission keep their underscores,
// because they become map keys: "opener:allow-open-url" leads to "plugin:opener|open_url".
std::string dashed(std::string_view command) {
  std::string s(command);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

Catalogue make_catalogue() {
  struct PluginDef {
    std::string_view name;
    bool core;
    std::vector<std::string_view> commands;
    std::vector<std::string_view> defaults;
  };
  // These read the window's state and form the plugin's default set. The commands added below
  // change the window, so a document has to name them one by one, as in "core:window:allow-close".
  const std::vector<std::string_view> window_queries = {
      "title",        "inner_size", "outer_size",   "inner_position", "outer_position",
      "scale_factor", "theme",      "is_maximized", "is_minimized",   "is_fullscreen",
      "is_focused",   "is_visible", "is_resizable"};
  std::vector<std::string_view> window_commands = window_queries;
  for (std::string_view c : {"set_title", "set_size", "set_position", "maximize", "unmaximize", "minimize",
                             "show", "hide", "close"})
    window_commands.push_back(c);
  const std::vector<PluginDef> plugins = {
      {"event", true, {"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"}},
      {"app",
       true,
       {"name", "version", "identifier", "shell_version"},
       {"name", "version", "identifier", "shell_version"}},
      {"window", true, window_commands, window_queries},
      {"opener", false, {"open_url", "open_path"}, {"open_url", "open_path"}},
      {"log", false, {"log"}, {"log"}},
  };
  Catalogue cat;
  std::vector<std::string> core_default;
  for (const auto& p : plugins) {
    const std::string prefix = p.core ? fmt::format("core:{}:", p.name) : fmt::format("{}:", p.name);
    for (auto c : p.commands) {
      cat.permissions[prefix + "allow-" + dashed(c)] =
          Permission{std::string(p.name), {std::string(c)}, false};
      cat.permissions[prefix + "deny-" + dashed(c)] = Permission{std::string(p.name), {std::string(c)}, true};
    }
    std::vector<std::string> defaults;
    for (auto c : p.defaults) defaults.push_back(prefix + "allow-" + dashed(c));
    cat.sets[prefix + "default"] = defaults;
    // Only core plugins are gathered here; "opener:default" and "log:default" must be listed in a
    // document by name.
    if (p.core) core_default.push_back(prefix + "default");
  }
  cat.sets["core:default"] = core_default;
  cat.sets["opener:allow-open"] = {"opener:allow-open-url", "opener:allow-open-path"};
  return cat;
}

// Expands a permission or set name into single permissions, in order.
std::expected<void, std::string> expand(const Catalogue& cat, const std::string& name,
                                        std::vector<const Permission*>& out, int depth = 0) {
  // The shell's own sets reach depth 2 ("core:default", a plugin's default, a permission). The
  // limit ends the recursion if a catalogue has a set that contains itself.
  if (depth > 8) return std::unexpected(fmt::format("permission set {} nests too deeply", name));
  if (auto it = cat.permissions.find(name); it != cat.permissions.end()) {
    // Points into the catalogue's map, so the catalogue must outlive the list.
    out.push_back(&it->second);
    return {};
  }
  if (auto it = cat.sets.find(name); it != cat.sets.end()) {
    for (const auto& member : it->second) PLATFORM_TRY(expand(cat, member, out, depth + 1));
    return {};
  }
  return std::unexpected(fmt::format("unknown permission {}", name));
}

std::expected<std::vector<Pattern>, std::string> patterns(const nlohmann::json& doc, const char* key) {
  std::vector<Pattern> out;
  auto it = doc.find(key);
  // A missing key gives an empty list, which matches no label rather than all of them.
  if (it == doc.end()) return out;
  if (!it->is_array()) return std::unexpected(fmt::format("`{}` must be a list of labels", key));
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(fmt::format("`{}` must be a list of labels", key));
    out.push_back(PLATFORM_TRY(Pattern::compile(v.get<std::string>())));
  }
  return out;
}

// The origin kind must be equal, so a local grant never covers a remote page. After that, one
// matching window or web-view label is enough; a grant with both lists empty counts for nothing.
bool counts(const Grant& g, const Call& call) {
  if (g.origin != call.origin) return false;
  if (g.origin == Origin::Remote) {
    // The address uses the same glob as labels and must match from end to end, path included. A
    // grant without an address yields empty text, which compile() refuses, so it does not count.
    auto p = Pattern::compile(g.remote_url.value_or(""));
    if (!p || !p->matches(call.url)) return false;
  }
  for (const auto& w : g.windows)
    if (w.matches(call.window)) return true;
  for (const auto& w : g.webviews)
    if (w.matches(call.webview)) return true;
  return false;
}

}  // namespace

std::vector<std::string> Catalogue::commands() const {
  std::vector<std::string> out;
  for (const auto& [name, p] : permissions) {
    // Each shell command has an allow and a deny entry; skipping the latter lists it once.
    if (p.deny) continue;
    for (const auto& c : p.commands) out.push_back(full_name(p.plugin, c));
  }
  return out;
}

const Catalogue& shell_catalogue() {
  // Built on the first call and kept until the program ends, so references to it stay valid.
  static const Catalogue cat = make_catalogue();
  return cat;
}

std::expected<PermissionSet, std::string> resolve(std::string_view document, const Catalogue& catalogue) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("permission document does not parse: {}", e.what()));
  }
  // The lookups below rely on an object; value() throws on other JSON types.
  if (!doc.is_object()) return std::unexpected(std::string("permission document must be an object"));
  const auto windows = PLATFORM_TRY(patterns(doc, "windows"));
  const auto webviews = PLATFORM_TRY(patterns(doc, "webviews"));
  std::vector<Grant> grants;
  const bool local = doc.value("local", true);
  if (local) grants.push_back(Grant{windows, webviews, Origin::Local, std::nullopt, std::nullopt});
  if (auto r = doc.find("remote"); r != doc.end()) {
    if (!r->is_object() || !r->contains("urls") || !(*r)["urls"].is_array())
      return std::unexpected(std::string("`remote` must hold a list `urls`"));
    for (const auto& u : (*r)["urls"]) {
      if (!u.is_string()) return std::unexpected(std::string("`remote.urls` must be texts"));
      // Each address becomes a grant of its own with the same labels. Two addresses plus the
      // default local grant make three grants, and "opener:allow-open" then adds three to each of
      // its two commands.
      grants.push_back(Grant{windows, webviews, Origin::Remote, u.get<std::string>(), std::nullopt});
    }
  }
  auto perms = doc.find("permissions");
  if (perms == doc.end() || !perms->is_array())
    return std::unexpected(std::string("`permissions` must be a list"));
  PermissionSet set;
  for (const auto& name : *perms) {
    if (!name.is_string()) return std::unexpected(std::string("`permissions` must be a list of names"));
    std::vector<const Permission*> singles;
    PLATFORM_TRY(expand(catalogue, name.get<std::string>(), singles));
    for (const Permission* p : singles) {
      for (const auto& c : p->commands) {
        auto& list = (p->deny ? set.denied : set.allowed)[full_name(p->plugin, c)];
        list.insert(list.end(), grants.begin(), grants.end());
      }
    }
  }
  // app_manifest is still false here, so check() lets the program's own commands pass.
  return set;
}

std::optional<std::string> check(const PermissionSet& set, const Call& call) {
  if (!call.command.starts_with("plugin:") && !set.app_manifest) return std::nullopt;
  const auto refuse = [&] {
    return fmt::format("Command {} not allowed by ACL", platform::text::quote_limit(call.command));
  };
  // A matching denial wins wherever it stood in the document, but only for the windows and origins
  // of its own grant.
  if (auto d = set.denied.find(call.command); d != set.denied.end()) {
    for (const auto& g : d->second)
      if (counts(g, call)) return refuse();
  }
  if (auto a = set.allowed.find(call.command); a != set.allowed.end()) {
    for (const auto& g : a->second)
      if (counts(g, call)) return std::nullopt;
  }
  // Reached also by commands that have no entry at all, so an unknown plugin command is refused.
  return refuse();
}

}  // namespace shell::acl
