/*
 * Checks which environment variables send a request through a proxy and which settings keep it
 * away from one. Each loop round clears the proxy variables, starts a new recording proxy, sets
 * the variable under test, sends one request and compares the request lines the proxy saw. The
 * environment belongs to the whole process, so a round must clear before it sets, and each test
 * clears again at its end.
 */
#include "http_fixtures.hpp"

namespace {

TEST(HttpProxy, EnvironmentVariablesChooseTheProxy) {
  // The target is a loopback port where nothing listens: only the proxy can answer.
  const std::string target = "127.0.0.1:" + std::to_string(closed_port());
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    clear_proxy_env();
    RecordingProxy proxy;
    ::setenv(var, proxy.address().c_str(), 1);
    h::Request req;
    req.url = "http://" + target + "/models/" + var;
    req.timeout = 5s;
    auto r = h::send(req);
    ASSERT_TRUE(r) << var << ": " << r.error().message;
    EXPECT_EQ(r->body, "proxied") << var;
    // The request line carries the full URL, as a client writes it to a proxy; a server asked
    // directly would see just the path, such as /models/HTTP_PROXY.
    EXPECT_EQ(proxy.lines(), std::vector<std::string>{"GET " + req.url + " HTTP/1.1"}) << var;
  }
  clear_proxy_env();
}

TEST(HttpProxy, HttpsGoesThroughHttpsProxyTunnel) {
  const std::string target = "127.0.0.1:" + std::to_string(closed_port());
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    clear_proxy_env();
    RecordingProxy proxy;
    ::setenv(var, proxy.address().c_str(), 1);
    // The plain-HTTP proxy variable is not the one for https.
    ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
    h::Request req;
    req.url = "https://" + target + "/token";
    req.timeout = 5s;
    auto r = h::send(req);
    ASSERT_FALSE(r);
    // The failed request alone proves nothing about the route; the CONNECT line does. It names
    // host and port, and the path /token stays out of it.
    EXPECT_EQ(proxy.lines(), std::vector<std::string>{"CONNECT " + target + " HTTP/1.1"}) << var;
  }
  clear_proxy_env();
}

TEST_F(HttpTest, NoProxyBypassesTheProxy) {
  server_.Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  start();
  for (const char* no : {"NO_PROXY", "no_proxy"}) {
    clear_proxy_env();
    RecordingProxy proxy;
    ::setenv("HTTP_PROXY", proxy.address().c_str(), 1);
    ::setenv(no, "localhost,127.0.0.1", 1);
    auto r = h::send({.url = url("/direct"), .timeout = 5s});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "direct");
    // The body shows that the target answered, and the empty list that the proxy was not even
    // contacted.
    EXPECT_TRUE(proxy.lines().empty());
  }
  clear_proxy_env();
}

TEST_F(HttpTest, DirectRequestsIgnoreEveryProxyVariable) {
  server_.Get("/health",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  start();
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    clear_proxy_env();
    RecordingProxy proxy;
    ::setenv(var, proxy.address().c_str(), 1);
    auto r = h::send({.url = url("/health"), .timeout = 5s, .direct = true});
    ASSERT_TRUE(r) << var << ": " << r.error().message;
    EXPECT_EQ(r->body, "ok") << var;
    EXPECT_TRUE(proxy.lines().empty()) << var;
  }
  clear_proxy_env();
}

}  // namespace
