/*
 * Checks that the HTTPS client takes its trust from SSL_CERT_FILE or SSL_CERT_DIR. A fresh
 * self-signed certificate serves a local TLS server, and the same URL is requested with neither
 * variable set, then with the file, then with the directory. Each variable is unset right after
 * its request, so that the next result rests on one source.
 */
#include "http_fixtures.hpp"

namespace {

// A self-signed certificate for 127.0.0.1, made with the openssl tool in the sandbox.
struct SelfSigned {
  std::string dir, cert, key;
};
SelfSigned make_certificate() {
  SelfSigned s;
  s.dir = testing_support::make_dir("tls-ca").string();
  s.cert = s.dir + "/cert.pem";
  s.key = testing_support::make_dir("tls-key").string() + "/key.pem";
  // The rehash step adds the hash-named links by which OpenSSL finds certificates in a directory;
  // without them the SSL_CERT_DIR request would fail.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      s.key + "' -out '" + s.cert + "' >/dev/null 2>&1 && openssl rehash '" + s.dir + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return s;
}

TEST(HttpTls, TrustComesFromSslCertFileOrDir) {
  clear_proxy_env();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  const SelfSigned tls = make_certificate();
  httplib::SSLServer server(tls.cert.c_str(), tls.key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/userinfo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  const std::string u = "https://127.0.0.1:" + std::to_string(port) + "/userinfo";

  // The system store does not know this certificate.
  auto untrusted = h::send({.url = u, .timeout = 5s});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("SSL certificate problem"), std::string::npos)
      << untrusted.error().message;

  ::setenv("SSL_CERT_FILE", tls.cert.c_str(), 1);
  auto by_file = h::send({.url = u, .timeout = 5s});
  ::unsetenv("SSL_CERT_FILE");
  // The refusal before this must not stick: the client has to pick up the changed environment
  // within the same process.
  ASSERT_TRUE(by_file) << by_file.error().message;
  EXPECT_EQ(by_file->body, "secure");

  ::setenv("SSL_CERT_DIR", tls.dir.c_str(), 1);
  auto by_dir = h::send({.url = u, .timeout = 5s});
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_TRUE(by_dir) << by_dir.error().message;
  EXPECT_EQ(by_dir->body, "secure");

  server.stop();
  th.join();
}

}  // namespace
