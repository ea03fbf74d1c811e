// Start-up: the web-view environment, the frontend address, window `main`, the context thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cctype>
#include <cstdlib>

#include "jan_llm/state.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"

namespace {

// Drives start-up through its public functions: environment defaults, the frontend address, the
// window settings, the context thread and a fresh engine state. The first two tests write the real
// process environment, so they set or unset a variable before the call that reads it. Results that
// can fail are checked with ASSERT before they are dereferenced.
TEST(WebKitEnvironment, SetsOnlyUnsetOrNonUnicodeValues) {
  struct Case {
    const char* dmabuf;  // null: unset
    const char* compositing;
    // An empty string counts as set and stays empty. Bytes that are not UTF-8 count as unset, so
    // "\xff\xfe" becomes "1" while "yes" beside it is kept.
    std::string dmabuf_after, compositing_after;
  } cases[] = {
      {nullptr, "0", "1", "0"},
      {"", nullptr, "", "1"},
      {"\xff\xfe", "yes", "1", "yes"},
      {"1", "1", "1", "1"},
  };
  for (const auto& c : cases) {
    // The last argument, 1, makes setenv overwrite what the previous case left behind.
    c.dmabuf ? ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.dmabuf, 1)
             : ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    c.compositing ? ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", c.compositing, 1)
                  : ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    quorbin_lib::prepare_webkit_environment();
    EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), c.dmabuf_after);
    EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), c.compositing_after);
  }
}

TEST(FrontendAddress, EnvironmentUnchangedElseTheDefault) {
  ::unsetenv("DESKTOP_FRONTEND_URL");
  EXPECT_EQ(quorbin_lib::frontend_address(), quorbin_lib::default_frontend_address());
  EXPECT_TRUE(quorbin_lib::default_frontend_address().starts_with("https://"));
  EXPECT_FALSE(quorbin_lib::default_frontend_address().ends_with("/"));
  // Whatever is valid text passes through untouched: the empty string does not select the default,
  // and neither spaces nor the final slash are trimmed.
  for (const char* v : {"http://127.0.0.1:3001", "", " https://x.test/ "}) {
    ::setenv("DESKTOP_FRONTEND_URL", v, 1);
    EXPECT_EQ(quorbin_lib::frontend_address(), v);
  }
  ::setenv("DESKTOP_FRONTEND_URL", "https://x.test/\xff", 1);
  // The byte 0xff cannot occur in UTF-8, so the whole value is dropped, not repaired.
  EXPECT_EQ(quorbin_lib::frontend_address(), quorbin_lib::default_frontend_address());
}

TEST(MainWindow, SettingsOfWindowMain) {
  auto c = quorbin_lib::main_window_config("http://127.0.0.1:3001");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->label, "main");
  EXPECT_EQ(c->url, "http://127.0.0.1:3001");
  EXPECT_EQ(c->title, "Quorbin AI");
  EXPECT_EQ(std::pair(c->width, c->height), std::pair(1440, 900));
  EXPECT_EQ(c->min_size, std::pair(1024, 700));
  EXPECT_TRUE(c->resizable);
  EXPECT_TRUE(c->center);
  EXPECT_EQ(c->init_script, quorbin_lib::desktop_init_script());
  // None of these is an absolute address: one is empty, one has no scheme and one is only a path.
  for (const char* bad : {"", "not a url", "/relative/path"}) {
    auto r = quorbin_lib::main_window_config(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid frontend address")) << r.error();
  }
}

TEST(InitScript, HoldsTheFixedTexts) {
  const std::string s(quorbin_lib::desktop_init_script());
  // Each fragment is searched on its own, so their order in the script is not checked.
  for (const char* part :
       {"window.__DESKTOP_HOST__ = true;", "window.__SCRIVLO_ERRORS__ = [];", "'[CRASH] ' + msg",
        "'onerror: '", "' | stack: '", "'none'", "return false;", "'unhandledrejection: '", "' stack:'",
        "'unknown'", "console.log('[Quorbin AI Desktop] v0.1.0 active');", ".catch(function () {})"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part;
  }
}

TEST(ContextThread, RunsTheFactoryOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto ctx = quorbin_lib::create_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return quorbin_lib::generate_context();
  });
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(ctx.product_name, "Quorbin AI");
  EXPECT_EQ(ctx.version, QUORBIN_VERSION);
  EXPECT_EQ(ctx.identifier, "com.quorai.code");
}

TEST(ContextThreadDeathTest, AFailingFactoryEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      quorbin_lib::create_context_on_thread([]() -> shell::Context { throw std::runtime_error("broken"); }),
      testing::ExitedWithCode(101), "the generated context panicked during creation\nbroken\n");
}

}  // namespace

namespace {

TEST(EngineState, FreshStateHasAKeyAndNothingRunning) {
  // Two states are made so that their keys can be compared; a fixed key would pass the length and
  // alphabet checks alone.
  auto a = jan_llm::JanLLMState::create();
  auto b = jan_llm::JanLLMState::create();
  ASSERT_EQ(a->api_key.size(), 32u);
  // The cast matters because isalnum is undefined for a negative char.
  for (char c : a->api_key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(a->api_key, b->api_key);
  EXPECT_FALSE(a->server_process.with([](auto& child) { return child.has_value(); }));
  EXPECT_EQ(a->server_port.get(), std::nullopt);
  EXPECT_EQ(a->model_id.get(), std::nullopt);
  EXPECT_EQ(a->stderr_log_path.get(), std::nullopt);
  EXPECT_FALSE(a->cpu_only.get());
  EXPECT_EQ(a->ctx_size.get(), 0u);
}

}  // namespace
