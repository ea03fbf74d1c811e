// The origin rule: exact scheme, host and port.
#include "shell/origin.hpp"

#include <gtest/gtest.h>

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

TEST(Origin, TextLeavesOutTheDefaultPort) {
  EXPECT_EQ(shell::origin_of("https://a.example:443/p")->text(), "https://a.example");
  EXPECT_EQ(shell::origin_of("http://127.0.0.1:8080/p")->text(), "http://127.0.0.1:8080");
  EXPECT_FALSE(shell::origin_of("mailto:someone@example.com"));
}

}  // namespace
