// The origin rule: exact scheme, host and port.
#include "shell/origin.hpp"

#include <gtest/gtest.h>

#include "platform/url.hpp"

namespace {

TEST(OriginPolicy, AdmitsOnlyTheExactOrigin) {
  shell::OriginPolicy p;
  p.allow(*shell::origin_of("https://front.example.com"));
  p.allow(*shell::origin_of("http://127.0.0.1:3001/app"));
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"https://front.example.com/", true},
      {"https://front.example.com/desktop-auth#token=1", true},
      {"https://front.example.com:443/x", true},
      {"https://FRONT.example.com/x", true},
      {"https://front.example.com.evil.test/", false},
      {"https://evil.test/front.example.com", false},
      {"https://front.example.com@evil.test/", false},
      {"http://front.example.com/", false},
      {"https://front.example.com:8443/", false},
      {"https://sub.front.example.com/", false},
      {"http://127.0.0.1:3001/", true},
      {"http://127.0.0.1:3002/", false},
      {"http://127.0.0.1/", false},
      {"http://localhost:3001/", false},
      {"about:blank", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.allows(c.address), c.allowed) << c.address;
}

TEST(OriginPolicy, ServedSchemesAndWebKitPatterns) {
  shell::OriginPolicy p;
  p.allow(*shell::origin_of("http://127.0.0.1:3001"));
  p.allow(*shell::origin_of("https://[::1]:8443/"));
  p.allow_scheme("quorbin");
  EXPECT_TRUE(p.allows("quorbin://localhost/index.html"));
  EXPECT_FALSE(p.allows("quorbinx://localhost/index.html"));
  EXPECT_EQ(p.webkit_patterns(),
            (std::vector<std::string>{"http://127.0.0.1/*", "https://[::1]/*", "quorbin://*/*"}));
}

// The text is an address that parses back to the same origin.
TEST(Origin, TextLeavesOutTheDefaultPortAndNothingElse) {
  struct Case {
    const char* address;
    const char* text;
  } cases[] = {
      {"https://a.example:443/p", "https://a.example"},
      {"http://127.0.0.1:8080/p", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/p", "http://[::1]:8080"},
      {"https://[2001:db8::1]/", "https://[2001:db8::1]"},
      {"http://127.0.0.1:0/", "http://127.0.0.1:0"},
      {"quorbin://localhost/index.html", "quorbin://localhost"},
  };
  for (const auto& c : cases) {
    auto o = shell::origin_of(c.address);
    ASSERT_TRUE(o) << c.address;
    EXPECT_EQ(o->text(), c.text) << c.address;
    EXPECT_EQ(shell::origin_of(o->text()), o) << c.address;
  }
  EXPECT_FALSE(shell::origin_of("mailto:someone@example.com"));
}

// Escapes that decode to ordinary host characters keep their origin, which is the decoded one.
TEST(Origin, EscapedHostCharactersAreDecoded) {
  struct Case {
    const char* address;
    const char* text;
  } cases[] = {
      {"http://A%2Eb:8080/", "http://a.b:8080"},
      {"https://a_b~c.example/", "https://a_b~c.example"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://1.2.3.%34/", "http://1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto o = shell::origin_of(c.address);
    ASSERT_TRUE(o) << c.address;
    EXPECT_EQ(o->text(), c.text) << c.address;
  }
}

// A host that no browser would commit has no origin: its text would name another one. The
// refusal then names the address as it is, and the policy admits no such address.
TEST(Origin, HostsThatWouldReadBackAsAnotherHaveNone) {
  struct Case {
    const char* address;
    const char* why;
  } cases[] = {
      {"hp://uswep6:r5@5%35", "\"55\" reads back as 0.0.0.55"},
      {"http://5%35:3001/", "\"55\" reads back as 0.0.0.55"},
      {"http://a%2541/", "\"a%41\" reads back as \"aa\""},
      {"https://%%%25443/a", "\"%%%443\" reads back as \"%%\\xd3\""},
      {"http://a%25b/", "'%'"},
      {"http://a%7Cb/", "'|'"},
      {"http://a|b/", "'|'"},
      {"http://a%7Fb/", "DEL"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(shell::origin_of(c.address)) << c.address << ": " << c.why;
    // Not even a policy that holds the host as the parser reads it.
    auto u = platform::url::parse(c.address);
    ASSERT_TRUE(u) << c.address;
    shell::OriginPolicy p;
    p.allow({u->scheme, u->host, u->effective_port()});
    EXPECT_FALSE(p.allows(c.address)) << c.address;
  }
}

}  // namespace
