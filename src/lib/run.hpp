#pragma once
// Process start-up: the web-view environment, the application's registrations, the context
// thread and the event loop.
#include <functional>

#include "shell/app.hpp"

namespace quorbin_lib {

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to "1" when unset
// or not valid UTF-8; any other value stays. A failure to set one is fatal.
// Why: with some GPU drivers (NVIDIA's own, virtual machines, X servers without GBM) the
// DMA-BUF renderer and accelerated compositing leave the window blank or crash the web
// process; off, the page always draws, a little slower. Drop both once every WebKitGTK we
// run on falls back by itself on such drivers. A user's own value still wins.
void prepare_webkit_environment();

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Builds the context on a short-lived thread with an 8 MiB stack and joins it. A factory that
// throws ends the process with status 101; a thread that cannot be made is fatal too.
// Why a thread of its own: the stack the main thread gets is whatever limit the launcher
// set, while parsing the embedded configuration and permission files wants a known amount;
// this thread always has 8 MiB. A failure there also ends start-up in one place, before any
// window or worker exists.
shell::Context create_context_on_thread(const std::function<shell::Context()>& factory);

// The application context, read from the configuration folder embedded in the program.
shell::Context generate_context();

// Never returns: start-up failures end the process, and so does the end of the event loop.
[[noreturn]] void run();

}  // namespace quorbin_lib
