#pragma once
// Work for the GTK main thread, posted from any thread. Jobs run in the order they were
// posted (one queue for the whole process), so a channel's messages and the reply that
// follows them reach the page in order. Only the main thread touches GTK and WebKit.
#include <functional>

namespace shell::main_thread {

// Queues `job` for the main loop. Thread-safe. An exception escaping a job is logged and
// swallowed: nothing may unwind through a GLib callback.
void post(std::function<void()> job);

// Runs `job` at once when called on the main thread with nothing posted still waiting (so
// the order is the same as posting it), else posts it.
void run_or_post(std::function<void()> job);

// Marks the calling thread as the main thread (called once, before the loop runs).
void adopt_current();
bool is_current();

}  // namespace shell::main_thread
