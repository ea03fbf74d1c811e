// Pure parts of the sign-in: query parameters of the redirect, PKCE, the authorization
// address, credentials and frontend address from the environment, and the navigation scripts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "google_auth/build_settings.hpp"
#include "google_auth/callback.hpp"
#include "google_auth/config.hpp"
#include "google_auth/pkce.hpp"
#include "google_auth/sign_in.hpp"

namespace {

using namespace google_auth;

// Feeds fixed inputs to the text-level steps of a browser sign-in and compares exact results, from
// the raw HTTP request of the redirect to the script that moves the window on. Tables of rows
// carry most tests, with the input printed on failure. The steps need no socket, browser or
// network here. Shared state is limited to the process environment, which the Env helper changes
// for one row and puts back before the next. Where a result depends on defaults set at build time,
// the expected value is worked out from those same settings.
struct ParamCase {
  const char* request;
  const char* name;
  // No value means the parameter is absent; an empty string means it was found but holds nothing
  // usable. The rows depend on that difference.
  std::optional<std::string> expected;
};

TEST(ExtractQueryParam, FollowsTheRequestLineRules) {
  // Traced for 4%2f0A%2Bx+y%zz%4: %2f gives '/', %2B gives '+', the bare '+' stays, and %zz and
  // the final %4 are not complete escapes, so they pass through as written.
  const ParamCase cases[] = {
      {"GET /?code=abc&scope=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "code", "abc"},
      {"GET /?scope=x&code=abc HTTP/1.1\r\n", "code", "abc"},
      // First match wins; the code wins over an error (the caller asks for the code first).
      {"GET /?code=one&code=two HTTP/1.1\r\n", "code", "one"},
      {"GET /?error=denied&code=abc HTTP/1.1\r\n", "code", "abc"},
      {"GET /?error=access_denied HTTP/1.1\r\n", "error", "access_denied"},
      // Percent escapes of either case; '+' is not a blank; a stray '%' stays.
      {"GET /?code=4%2f0A%2Bx+y%zz%4 HTTP/1.1\r\n", "code", "4/0A+x+y%zz%4"},
      {"GET /?code=%C3%A9 HTTP/1.1\r\n", "code", "\xC3\xA9"},
      // Bytes that are not UTF-8: found, but empty.
      {"GET /?code=%FF%FE HTTP/1.1\r\n", "code", ""},
      {"GET /?code= HTTP/1.1\r\n", "code", ""},
      // A second '?' belongs to the query.
      {"GET /cb?code=A?B HTTP/1.1\r\n", "code", "A?B"},
      // Keys are matched exactly and never decoded; a piece without '=' is passed over.
      {"GET /?Code=abc HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /?code HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /?co%64e=abc HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /?codex=1&xcode=2 HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /?code=a=b HTTP/1.1\r\n", "code", "a=b"},
      // Only the first line counts; a query in a later line is not looked at.
      {"GET / HTTP/1.1\r\nReferer: /?code=abc\r\n", "code", std::nullopt},
      {"GET /?a=1&code=x\n", "code", "x"},
      // The target is the second piece between runs of white space (Unicode too).
      {"GET   \t /?code=abc   HTTP/1.1\r\n", "code", "abc"},
      {"GET\xE2\x80\x83/?code=abc HTTP/1.1\r\n", "code", "abc"},
      {"/?code=abc\r\n", "code", std::nullopt},
      {"GET /?code=abc", "code", "abc"},
      {"", "code", std::nullopt},
      {"\r\n", "code", std::nullopt},
      {"GET /path HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /? HTTP/1.1\r\n", "code", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_query_param(c.request, c.name), c.expected) << c.request;
  }
}

// A line ends at the line feed, and one carriage return directly before it is removed. Without a
// line feed the carriage return belongs to the text. Empty input has no line at all, while a bare
// line ending is an empty line.
TEST(FirstLine, DropsOneCarriageReturnAndIsNoneForNothing) {
  EXPECT_EQ(first_line(""), std::nullopt);
  EXPECT_EQ(first_line("\r\n"), std::optional<std::string_view>(""));
  EXPECT_EQ(first_line("GET / HTTP/1.1\r\r\nx"), std::optional<std::string_view>("GET / HTTP/1.1\r"));
  EXPECT_EQ(first_line("no line feed\r"), std::optional<std::string_view>("no line feed\r"));
}

TEST(SplitWhiteSpace, PiecesAreExactViewsAlsoAroundBytesThatAreNotUtf8) {
  using Pieces = std::vector<std::string_view>;
  // An em space is the three bytes e2 80 83. In the row with only e2 80, those two bytes stay
  // attached to the piece and the plain blank after them does the splitting.
  const std::pair<std::string_view, Pieces> cases[] = {
      {"GET /x HTTP/1.1", {"GET", "/x", "HTTP/1.1"}},
      {"  a \t b  ", {"a", "b"}},
      {"", {}},
      {"GET\xc2\xa0/x\xe2\x80\x83y", {"GET", "/x", "y"}},  // no-break space, em space
      {"\xff\xfe /a", {"\xff\xfe", "/a"}},
      {"a\xe2\x80 b", {"a\xe2\x80", "b"}},                          // a character cut short
      {"x\xed\xa0\x80 y\xc0\xaf", {"x\xed\xa0\x80", "y\xc0\xaf"}},  // a surrogate, an overlong form
      {"\xe2\x80\x83\xff", {"\xff"}},
      {"\xff\xff\xff\xff\xff\xff\xff\xff \xf0\x9f\x98", {"\xff\xff\xff\xff\xff\xff\xff\xff", "\xf0\x9f\x98"}},
  };
  for (const auto& [line, expected] : cases) {
    const auto pieces = split_white_space(line);
    EXPECT_EQ(pieces, expected) << testing::PrintToString(line);
    // Views compare by content, so a piece pointing into some temporary copy would pass the check
    // above. The pointer bounds show that it lies inside the input line.
    for (auto p : pieces)
      EXPECT_TRUE(p.data() >= line.data() && p.data() + p.size() <= line.data() + line.size());
  }
}

// The alphabet of base64url without '=' padding. An empty string passes too, so callers check the
// length separately.
bool url_safe(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(Pkce, PairHasTheLengthsAlphabetAndDigestOfS256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Two pairs are drawn so that a constant verifier would show up in the last check.
  const auto a = generate_pkce_pair();
  const auto b = generate_pkce_pair();
  // Unpadded base64url carries 6 bits a character, so 86 characters is the length of 64 bytes; RFC
  // 7636 allows 43 to 128.
  EXPECT_EQ(a.verifier.size(), 86u);
  // A SHA-256 digest has 32 bytes, 256 bits, which needs 43 characters without padding.
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_TRUE(url_safe(a.verifier)) << a.verifier;
  EXPECT_TRUE(url_safe(a.challenge)) << a.challenge;
  // The digest is taken over the verifier's text as sent, so recomputing it from that text must
  // give the same challenge.
  EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
}

TEST(AuthUrl, HasTheEightParametersInOrderWithOnlyUnreservedBytesLeft) {
  // In the client id, '+', '/' and '=' become %2B, %2F and %3D, the blank becomes %20 and é
  // becomes its two UTF-8 bytes, while ~-._ stay bare.
  EXPECT_EQ(
      build_auth_url("https://accounts.example/o/oauth2/v2/auth", "id+1/2= ~-._é", redirect_uri(49152),
                     "CHALLENGE-_"),
      "https://accounts.example/o/oauth2/v2/auth?client_id=id%2B1%2F2%3D%20~-._%C3%A9"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152&response_type=code&scope=openid%20email%20profile"
      "&code_challenge=CHALLENGE-_&code_challenge_method=S256&access_type=offline&prompt=select_account");
  EXPECT_EQ(redirect_uri(8080), "http://127.0.0.1:8080");
}

TEST(FormEncode, EscapesLikeAnHtmlForm) {
  // Differs from the address encoding above: a blank becomes '+', '~' is escaped to %7E and '*' is
  // left alone.
  EXPECT_EQ(form_encode("4/0A b+c*~-._é"), "4%2F0A+b%2Bc*%7E-._%C3%A9");
}

// Environment variables restored after each case.
class Env {
 public:
  // Runs at the end of the scope, also after a failed check. A variable that was not set before is
  // removed rather than set to empty, because the code under test treats those two states
  // differently.
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records its old value; a second call would otherwise save a
    // test value as the original.
    if (!saved_.contains(name)) {
      // The text is copied into the map before setenv or unsetenv runs, since either may
      // invalidate the pointer from getenv.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Credentials, EnvironmentFirstEmptyIsAnErrorAndTheClientIdIsCheckedFirst) {
  const std::string no_id = "Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID";
  const std::string no_secret = "Google OAuth not configured: set GOOGLE_CLIENT_SECRET";
  const bool built_in =
      !build_settings::kDefaultClientId.empty() && !build_settings::kDefaultClientSecret.empty();
  struct Case {
    std::optional<std::string> id, secret;
    std::string expected;  // "id|secret" or the error
  };
  // Blanks around a value are kept. Bytes that are not UTF-8 count as unset, so they fall back to
  // the built-in id, whereas a set but empty value is an error even when a default exists.
  std::vector<Case> cases = {
      {"my-id", "my-secret", "my-id|my-secret"},
      {" padded ", " s ", " padded | s "},
      {"", "", no_id},
      {"", "s", no_id},
      {"my-id", "", no_secret},
      {std::nullopt, "", built_in ? no_secret : no_id},
      {"\xFF\xFE", "s", built_in ? std::string(build_settings::kDefaultClientId) + "|s" : no_id},
  };
  // With built-in defaults these rows would find usable values instead of an error, so they are
  // added only for a build lacking them.
  if (!built_in) {
    // A build without defaults: nothing set is not configured.
    cases.push_back({std::nullopt, std::nullopt, no_id});
    cases.push_back({"my-id", std::nullopt, no_secret});
    cases.push_back({"my-id", "\xC3", no_secret});
  }
  for (const auto& c : cases) {
    // Declared inside the loop so that each row's variables are restored before the next row sets
    // its own.
    Env env;
    env.set("GOOGLE_OAUTH_CLIENT_ID", c.id);
    env.set("GOOGLE_CLIENT_SECRET", c.secret);
    auto r = get_google_credentials();
    // Success and failure are folded into one string, so a single comparison covers both outcomes.
    const std::string got = r ? r->client_id + "|" + r->client_secret : r.error();
    EXPECT_EQ(got, c.expected) << c.id.value_or("<unset>") << " / " << c.secret.value_or("<unset>");
  }
}

TEST(FrontendBase, TakenUnchangedFromTheEnvironmentElseTheDefault) {
  const std::string def(build_settings::kDefaultFrontendUrl);
  // The navigation scripts append "/desktop-auth" to the base, so a default ending in a slash
  // would produce a double slash.
  EXPECT_FALSE(def.ends_with('/'));
  // An empty value is accepted here, unlike for the credentials; only an unset variable or one
  // that is not UTF-8 leads to the default.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://front.example", "https://front.example"},
      {"https://front.example/", "https://front.example/"},
      {"", ""},
      {"  not an address ", "  not an address "},
      {"\xFF", def},
      {std::nullopt, def},
  };
  for (const auto& [value, expected] : cases) {
    Env env;
    env.set("DESKTOP_FRONTEND_URL", value);
    EXPECT_EQ(get_frontend_base(), expected);
  }
}

TEST(NavigationScripts, TokensAndErrorsArePercentEncodedAndTheBaseCannotLeaveTheString) {
  EXPECT_EQ(
      success_script("https://front.example", AuthResult{"id.tok+/=", "ya29.a-b_c~", "a.b+c@example.com"}),
      "window.location.href = 'https://front.example/desktop-auth#id_token=id.tok%2B%2F%3D"
      "&access_token=ya29.a-b_c~&email=a.b%2Bc%40example.com';");
  // With an empty base the address is just the path, and an empty email still keeps its key.
  EXPECT_EQ(success_script("", AuthResult{"i", "a", ""}),
            "window.location.href = '/desktop-auth#id_token=i&access_token=a&email=';");
  // The apostrophe in the message becomes %27, so it cannot end the single-quoted literal. The
  // base's own trailing slash is kept, hence the double slash.
  EXPECT_EQ(failure_script("https://front.example/", "Google OAuth denied: it's \"bad\" é"),
            "window.location.href = 'https://front.example//desktop-auth#error="
            "Google%20OAuth%20denied%3A%20it%27s%20%22bad%22%20%C3%A9'; ");
  // A base address that tries to close the literal stays inside it.
  EXPECT_EQ(failure_script("x';alert(1)//\\\n\xE2\x80\xA8", "e"),
            "window.location.href = 'x\\';alert(1)//\\\\\\n\\u2028/desktop-auth#error=e'; ");
}

TEST(SuccessPage, Is388BytesOfUtf8) {
  // The size counts bytes, not characters; the accented letters take two or three bytes each.
  EXPECT_EQ(kSuccessPage.size(), 388u);
  EXPECT_TRUE(kSuccessPage.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(kSuccessPage.find("Đăng nhập thành công!"), std::string_view::npos);
  EXPECT_EQ(kSuccessPage,
            "<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{font-family:-apple-system,"
            "sans-serif;text-align:center;padding:80px 20px;background:#0f0f0f;color:#fff}h2{color:#a855f7}"
            "p{color:#9ca3af;margin-top:16px}</style></head><body><h2>&#10003; Đăng nhập thành công!</h2>"
            "<p>Bạn có thể đóng tab này và quay lại ứng dụng <strong>Quorbin AI</strong>.</p></body></html>");
}

TEST(AuthResultJson, KeepsDeclaredKeyOrder) {
  // Sorted keys would put access_token first, so the exact text proves that the declared order
  // survives.
  EXPECT_EQ(platform::to_json_text(platform::decode::encode(AuthResult{"i", "a", "e"})),
            R"({"id_token":"i","access_token":"a","email":"e"})");
}

}  // namespace
