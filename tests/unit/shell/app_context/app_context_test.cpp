// The application context read from the embedded configuration folder: configuration,
// package information, default window icon, asset table and the permission set.
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "shell/acl_check.hpp"
#include "shell/embedded_files.hpp"
#include "support/support.hpp"

namespace {

using namespace shell;

// Builds the context on the first call and gives later callers the same object, so one build
// serves all tests here. A failed build throws its error text; the static then stays uninitialised
// and the next call builds again.
const ApplicationContext& context() {
  static const ApplicationContext ctx = [] {
    auto c = build_application_context();
    if (!c) throw std::runtime_error(c.error());
    // Moves the context out of the local expected, which ends with this lambda.
    return std::move(*c);
  }();
  return ctx;
}

TEST(AppConfig, HoldsTheProgramsOwnValuesAndDefaultsElsewhere) {
  const AppConfig& c = context().config;
  EXPECT_EQ(c.product_name, "Quorbin AI");
  EXPECT_EQ(c.version, QUORBIN_VERSION);
  EXPECT_EQ(c.identifier, "com.quorai.code");
  EXPECT_EQ(c.dev_url.scheme, "http");
  EXPECT_EQ(c.dev_url.host, "localhost");
  EXPECT_EQ(c.dev_url.port, std::optional<std::uint16_t>(3001));
  EXPECT_EQ(c.dev_url.path, "/");
  EXPECT_EQ(c.frontend_dist, "../desktop-shell");
  EXPECT_FALSE(c.remove_unused_commands);
  EXPECT_EQ(c.window_count, 0u);
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.dev_csp);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_TRUE(c.bundle_active);
  EXPECT_EQ(c.bundle_targets, "all");
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  // is_object() is asked as well, because an empty array would also pass empty().
  EXPECT_TRUE(c.plugins.is_object() && c.plugins.empty());
  // Every packaged icon is in the configuration folder.
  for (const auto& icon : c.bundle_icons)
    EXPECT_TRUE(std::filesystem::exists(testing_support::source_dir() / "config" / icon)) << icon;
}

// The documents fail at different depths: text that breaks off, a document without its build
// section, and one whose devUrl does not parse. Only the last checks the wording, which must give
// the key with its full path.
TEST(AppConfig, ABrokenDocumentIsAnError) {
  EXPECT_FALSE(parse_app_config("{"));
  EXPECT_FALSE(parse_app_config(R"({"productName":"x","version":"1.0.0","identifier":"a.b"})"));
  auto bad_url = parse_app_config(
      R"({"productName":"x","version":"1.0.0","identifier":"a.b","build":{"devUrl":"not a url","frontendDist":"d"}})");
  ASSERT_FALSE(bad_url);
  EXPECT_NE(bad_url.error().find("build.devUrl"), std::string::npos) << bad_url.error();
}

TEST(PackageInfo, NameVersionAuthorsDescription) {
  const PackageInfo& p = context().package;
  EXPECT_EQ(p.name, "Quorbin AI");
  EXPECT_EQ(p.name, context().config.product_name);
  EXPECT_EQ(p.version, (SemVer{0, 1, 2, "", ""}));
  EXPECT_EQ(p.authors, "QuorAI");
  EXPECT_EQ(p.description, "Quorbin AI \u2014 AI-powered code editor");
  // size() counts bytes, not characters: the text has 35 characters, and the dash takes three
  // bytes in UTF-8, so 34 + 3 = 37.
  EXPECT_EQ(p.description.size(), 37u);
  EXPECT_EQ(p.package_name, "quorbin-ai");
  EXPECT_FALSE(context().app_icon);
}

TEST(SemVer, ParsesAndRefuses) {
  EXPECT_EQ(parse_semver("10.20.30-rc.1+b5"), (SemVer{10, 20, 30, "rc.1", "b5"}));
  // The texts cover the grammar's edges: exactly three numeric parts, none of them empty, no
  // leading zero, digits only, and something after a "-" or "+".
  for (const char* bad : {"", "0.1", "0.1.2.3", "01.1.2", "0.1.x", "0.1.2-", "0.1.2+", "-1.0.0", "0..2"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

struct Px {
  int r, g, b, a;
  bool operator==(const Px&) const = default;
};
// Reads one pixel from RGBA bytes stored row by row, 32 pixels to a row and four bytes to a pixel.
// pixel(5, 0) starts at byte 20 and pixel(31, 31) at byte 4092, the last four of 4096. Both
// coordinates must be in 0..31.
Px pixel(int x, int y) {
  const auto& rgba = context().default_window_icon.rgba;
  const std::size_t i = (static_cast<std::size_t>(y) * 32 + static_cast<std::size_t>(x)) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}
// Gives the expected colour of row y: the top colour at y = 0, the bottom colour at y = 31 and a
// straight blend between them. The alpha is passed through, so the same function serves clear and
// opaque pixels.
Px row_colour(int y, int a) {
  auto ch = [y](int top, int bottom) {
    // Every channel falls from top to bottom, so the product is zero or negative and C++ division
    // cuts it towards zero. Taking off one more when there is a remainder rounds down instead. Red
    // in row 1: -33 / 31 gives -1, so 109 - 1 - 1 = 107, or 0x6b. In row 31 nothing remains and
    // the bottom value comes out exactly.
    return top + (bottom - top) * y / 31 - ((bottom - top) * y % 31 != 0 ? 1 : 0);
  };
  return {ch(0x6d, 0x4c), ch(0x28, 0x1d), ch(0xd9, 0x95), a};
}

TEST(WindowIcon, SizeSamplePointsGradientAndCornerMask) {
  const WindowIcon& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // An ASSERT, since pixel() indexes these bytes directly: 32 * 32 * 4 = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The icon stays in the program's read-only data.
  EXPECT_EQ(icon.rgba.data(), embedded::window_icon.data);

  EXPECT_EQ(pixel(0, 0).a, 0);
  EXPECT_EQ(pixel(5, 0), (Px{0x6d, 0x28, 0xd9, 255}));
  EXPECT_EQ(pixel(0, 5).a, 255);
  EXPECT_EQ(pixel(31, 31).a, 0);
  EXPECT_EQ(pixel(16, 31), (Px{0x4c, 0x1d, 0x95, 255}));
  EXPECT_EQ(row_colour(1, 255), (Px{0x6b, 0x27, 0xd6, 255}));
  EXPECT_EQ(row_colour(16, 255), (Px{0x5b, 0x22, 0xb5, 255}));

  // Clear pixels at each end of a row, from top to bottom. Row 0 has 5, so x = 0..4 and x = 27..31
  // are clear and x = 5 is the first opaque pixel; rows 5 to 26 have none.
  const int corner[32] = {5, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 5};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool clear = x < corner[y] || x >= 32 - corner[y];
      const Px p = pixel(x, y);
      ASSERT_EQ(p.a, clear ? 0 : 255) << x << "," << y;
      // Corners carry their row's colour; so does every pixel outside the figure.
      if (clear || x < 4 || x > 27 || y < 3 || y > 27) {
        // The pixel's own alpha goes into the expected value, so only the colour is decided here:
        // a clear pixel must still hold its row's red, green and blue.
        EXPECT_EQ(p, row_colour(y, p.a)) << x << "," << y;
      }
    }
  }
  // The figure: white in the head, dark eyes in row 12, a dark tail towards column 25.
  EXPECT_EQ(pixel(12, 9), (Px{255, 255, 255, 255}));
  // The bound tells an eye from both of its neighbours: by row_colour the background's red in row
  // 12 is 109 - 13 = 96, and white has 255.
  EXPECT_LT(pixel(9, 12).r, 80);
  EXPECT_LT(pixel(14, 12).r, 80);
  EXPECT_LT(pixel(24, 20).r, 40);
}

TEST(Assets, TheTableHoldsTheFallbackPageOnly) {
  const EmbeddedAssets& assets = *context().assets;
  ASSERT_EQ(assets.all().size(), 1u);
  auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  // Copied into a string so that the whole page is compared with the file in the source tree; an
  // embedded copy that has fallen behind that file fails here.
  const std::string bytes(page->bytes.begin(), page->bytes.end());
  EXPECT_EQ(bytes,
            testing_support::read_file(testing_support::source_dir() / "desktop-shell" / "index.html"));
  // Lookup takes the exact path only: no added or doubled slash, no directory index and no folding
  // of case.
  for (const char* other :
       {"/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "//index.html", ""})
    EXPECT_FALSE(assets.get(other)) << other;
}

TEST(Assets, TheFallbackPageCarriesItsTexts) {
  // The texts are sought as bytes, so the accented ones must be encoded in the page just as they
  // are in this source.
  const std::string page(embedded::index_html.text());
  for (const char* text :
       {"<html lang=\"en\">", "<meta charset=\"UTF-8\">", "content=\"width=device-width, initial-scale=1.0\"",
        "<title>Quorbin AI</title>", "AI-powered Code Editor", "Quorbin AI v0.1.0", "Đang khởi động...",
        "Kết nối đến server...", "Chuẩn bị giao diện...", "Quorbin AI sẵn sàng!", "✓ Sẵn sàng", "#10b981",
        "⌨", "800"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}

// ---- permission set ----------------------------------------------------------------------

const std::set<std::string> kGranted = {
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:app|shell_version",
    "plugin:window|title",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|is_maximized",
    "plugin:window|is_minimized",
    "plugin:window|is_fullscreen",
    "plugin:window|is_focused",
    "plugin:window|is_visible",
    "plugin:window|is_resizable",
    "plugin:opener|open_url",
    "plugin:opener|open_path",
};

// Asks the context's permission set about one call, with the window label in both label fields of
// acl::Call. The result is empty when the call is allowed and holds the refusal text otherwise.
std::optional<std::string> call(std::string_view command, std::string_view window, acl::Origin origin,
                                std::string_view url = "https://front.example/") {
  return acl::check(context().permissions, acl::Call{command, window, window, origin, url});
}

TEST(PermissionSet, EveryShellCommandRowByRow) {
  const auto commands = acl::shell_catalogue().commands();
  // kGranted has 23 names, so at least 33 commands are required. The loop then meets refused
  // commands too, not just granted ones.
  ASSERT_GE(commands.size(), kGranted.size() + 10);
  for (const auto& c : commands) {
    SCOPED_TRACE(c);
    const std::string refused = "Command " + c + " not allowed by ACL";
    EXPECT_EQ(call(c, "main", acl::Origin::Local),
              kGranted.contains(c) ? std::nullopt : std::optional(refused));
    // From here on even a granted command must be refused: a remote origin is enough, and so is a
    // label that differs from "main" in case or by one more character.
    EXPECT_EQ(call(c, "main", acl::Origin::Remote), refused);
    EXPECT_EQ(call(c, "Main", acl::Origin::Local), refused);
    EXPECT_EQ(call(c, "main2", acl::Origin::Local), refused);
    EXPECT_EQ(call(c, "other", acl::Origin::Remote, "http://localhost:3001/"), refused);
  }
  // Exactly the granted commands have grants, and every grant is the same.
  std::set<std::string> with_grants;
  for (const auto& [name, grants] : context().permissions.allowed) {
    with_grants.insert(name);
    for (const auto& g : grants) {
      // An ASSERT, because the next line reads windows[0].
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].text(), "main");
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_EQ(g.origin, acl::Origin::Local);
      EXPECT_FALSE(g.scope);
    }
  }
  // Comparing whole sets fails on a missing grant as well as on an extra one, including one for a
  // name that the catalogue does not list and the first loop therefore did not try.
  EXPECT_EQ(with_grants, kGranted);
  EXPECT_TRUE(context().permissions.denied.empty());
  EXPECT_FALSE(context().permissions.app_manifest);
}

// The counts show that repeated grants are kept rather than merged. The last line shows that a
// call with three equal grants is still simply allowed.
TEST(PermissionSet, EventGrantsRepeatWithoutChangingTheOutcome) {
  const auto& allowed = context().permissions.allowed;
  EXPECT_EQ(allowed.at("plugin:event|listen").size(), 3u);
  EXPECT_EQ(allowed.at("plugin:event|emit").size(), 3u);
  EXPECT_EQ(allowed.at("plugin:event|unlisten").size(), 3u);
  EXPECT_EQ(allowed.at("plugin:event|emit_to").size(), 2u);
  EXPECT_EQ(allowed.at("plugin:app|version").size(), 1u);
  EXPECT_EQ(call("plugin:event|listen", "main", acl::Origin::Local), std::nullopt);
}

// Names without the "plugin:" prefix pass from a remote page and from another window, even when
// unknown or empty. An empty result from the check therefore does not mean that the command
// exists.
TEST(PermissionSet, TheProgramsCommandsAndUnknownNamesOfTheShell) {
  for (const char* program : {"jan_get_status", "open_google_auth", "jan_debug_log", "no_such_command", ""}) {
    EXPECT_EQ(call(program, "main", acl::Origin::Remote), std::nullopt) << program;
    EXPECT_EQ(call(program, "other", acl::Origin::Local), std::nullopt) << program;
  }
  // Names the shell does not know are refused before routing.
  EXPECT_EQ(call("plugin:opener|execute", "main", acl::Origin::Local),
            "Command plugin:opener|execute not allowed by ACL");
  EXPECT_EQ(call("plugin:log|log", "main", acl::Origin::Local), "Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(call("plugin:window|set_title", "main", acl::Origin::Local),
            "Command plugin:window|set_title not allowed by ACL");
  // The same caller is allowed "plugin:event|listen", so the case of the name alone causes this
  // refusal.
  EXPECT_EQ(call("plugin:event|LISTEN", "main", acl::Origin::Local),
            "Command plugin:event|LISTEN not allowed by ACL");
}

// Resolving fails as a whole on a permission missing from the catalogue, on a document that is not
// an object, and on an empty window label, even when no permission is listed.
TEST(PermissionSet, ResolvingRefusesUnknownPermissionsAndHonoursDenials) {
  const auto& cat = acl::shell_catalogue();
  auto unknown = acl::resolve(R"({"windows":["main"],"permissions":["core:event:allow-teleport"]})", cat);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown permission core:event:allow-teleport");
  EXPECT_FALSE(acl::resolve("[]", cat));
  EXPECT_FALSE(acl::resolve(R"({"windows":[""],"permissions":[]})", cat));

  // This set differs from the program's own: it takes windows by glob, admits pages under one
  // remote address and holds a denial.
  auto set = acl::resolve(
      R"({"windows":["ma*"],"local":true,"remote":{"urls":["https://front.example/*"]},
          "permissions":["core:event:default","core:event:deny-emit"]})",
      cat);
  ASSERT_TRUE(set) << set.error();
  auto check = [&](std::string_view c, std::string_view w, acl::Origin o, std::string_view url) {
    return acl::check(*set, acl::Call{c, w, w, o, url});
  };
  EXPECT_EQ(check("plugin:event|listen", "main", acl::Origin::Remote, "https://front.example/app"),
            std::nullopt);
  // "mast" fits "ma*", and a local call needs no URL to be allowed.
  EXPECT_EQ(check("plugin:event|listen", "mast", acl::Origin::Local, ""), std::nullopt);
  // Another host falls outside the remote pattern, although the window and the command are the
  // same as in the allowed call.
  EXPECT_TRUE(check("plugin:event|listen", "main", acl::Origin::Remote, "https://evil.example/"));
  // The denial applies to local windows too, while listen stays open to them.
  EXPECT_TRUE(check("plugin:event|emit", "main", acl::Origin::Local, ""));
}

TEST(Pattern, GlobsAreCaseSensitive) {
  // Each row holds a pattern, a label and whether they match. The pattern must cover the whole
  // label: in "a*b*c" the stars take X and Y of "aXbYc", but "aXbY" lacks the final c. A star may
  // also stand for nothing, so "**" matches an empty label.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true},   {"main", "Main", false},  {"main", "main2", false}, {"main", "mai", false},
      {"*", "anything", true},  {"m*n", "main", true},    {"m*n", "mains", false},  {"?ain", "main", true},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}, {"**", "", true},
  };
  for (const auto& [pattern, label, expected] : cases) {
    auto p = acl::Pattern::compile(pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(label), expected) << pattern << " ~ " << label;
  }
}

// The check the shell runs: pages of the shell's own scheme are local, all others remote.
TEST(PermissionCheck, TheLocalSchemeMakesAPageLocal) {
  // Here the origin is worked out from the page's URL and this list of local schemes. The whole
  // scheme must agree: a longer one that merely begins like the local one is remote, and so is an
  // empty URL.
  const auto check = acl::make_permission_check(context().permissions, {std::string(kLocalScheme)});
  const std::string refused = "Command plugin:event|listen not allowed by ACL";
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"main", "quorbin://localhost/index.html", std::nullopt},
      {"main", "https://front.example/", refused},
      {"main", "http://localhost:3001/", refused},
      {"main", "quorbin-test://localhost/index.html", refused},
      {"main", "file:///tmp/index.html", refused},
      {"main", "", refused},
      {"other", "quorbin://localhost/index.html", refused},
  };
  for (const auto& [window, url, expected] : cases) {
    EXPECT_EQ(check(CallInfo{window, url, "plugin:event|listen"}), expected) << window << " " << url;
    // A command of the program passes in every row, also where the same page and window are
    // refused listen.
    EXPECT_EQ(check(CallInfo{window, url, "jan_get_status"}), std::nullopt) << window << " " << url;
  }
}

}  // namespace
