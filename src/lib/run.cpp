#include "lib/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "code_runner/runner.hpp"
#include "jan_llm/state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "platform/text.hpp"
#include "shell/app_context.hpp"

namespace quorbin_lib {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  const std::function<shell::Context()>* factory;
  shell::Context result;
  bool failed = false;
  std::string reason;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = (*job->factory)();
  } catch (const std::exception& e) {
    job->failed = true;
    job->reason = e.what();
  } catch (...) {
    job->failed = true;
    job->reason = "unknown exception";
  }
  return nullptr;
}

// A session's logout (SIGTERM), a closed terminal (SIGHUP) and Ctrl-C (SIGINT) end the host
// the way closing its window does: the main loop ends, the engine state is released (which
// stops the model server) and the process exits with status 0.
gboolean end_main_loop(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

void end_on_signals() {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(sig, end_main_loop, nullptr);
}

}  // namespace

void prepare_webkit_environment() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    const char* v = std::getenv(name);
    if (v && platform::text::is_valid_utf8(v)) continue;
    if (::setenv(name, "1", 1) != 0) {
      fatal(fmt::format("failed to set environment variable {}=1: {}", name, std::strerror(errno)));
    }
  }
}

shell::Context create_context_on_thread(const std::function<shell::Context()>& factory) {
  ContextJob job{&factory, {}, false, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t t;
  const int rc = pthread_create(&t, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(t, "gen-context");
  pthread_join(t, nullptr);
  if (job.failed) {
    std::fflush(stdout);
    std::fputs("the generated context panicked during creation\n", stderr);
    std::fprintf(stderr, "%s\n", job.reason.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.result);
}

shell::Context generate_context() {
  auto app = shell::build_application_context();
  // The embedded configuration is fixed at build time; a failure here ends the context
  // thread, and start-up with it.
  if (!app) throw std::runtime_error(app.error());
  shell::Context c;
  c.product_name = app->config.product_name;
  c.version = app->config.version;
  c.identifier = app->config.identifier;
  c.default_window_icon = app->default_window_icon.rgba;
  c.icon_width = app->default_window_icon.width;
  c.icon_height = app->default_window_icon.height;
  c.permissions = std::move(app->permissions);
  c.assets = app->assets;
  return c;
}

void run() {
  // A closed standard output must not end the host.
  std::signal(SIGPIPE, SIG_IGN);
  end_on_signals();
  std::expected<int, std::string> status;
  {
    shell::Builder builder;
    builder.opener_plugin();
    builder.logging(shell::logging::Settings{.level = platform::log::Level::Info});
    builder.manage(jan_llm::JanLLMState::create());
    builder.setup(setup_hook);
    builder.invoke_handler([](shell::Invocation&& inv) { return dispatch(std::move(inv)); });
    shell::Context context = create_context_on_thread(generate_context);
    status = builder.run(std::move(context));
    // Leaving this scope releases the engine state, which stops a running llama-server.
  }
  // The runs' jobs are not waited for: their processes and folders go now.
  code_runner::end_runs();
  if (!status) fatal("error while running application: " + status.error());
  std::fflush(stdout);
  // Worker threads may still run; skip static destructors they could still be using.
  std::_Exit(*status);
}

}  // namespace quorbin_lib
