#pragma once
// spawn_blocking: wraps a job so that its value, or the cause of an escaping exception,
// reaches the caller through a future. Included from runtime.hpp.
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform::runtime {

namespace detail {
// Called by a pool job just before its submitter can see that it has ended, so that a
// submitter that comes straight back finds this thread counted as free, however late the
// thread itself is scheduled again. No-op outside a pool thread.
void job_ending();
}  // namespace detail

template <class F>
auto spawn_blocking(F&& job) -> std::future<std::expected<std::invoke_result_t<F>, JoinError>> {
  using R = std::invoke_result_t<F>;
  using Out = std::expected<R, JoinError>;
  std::promise<Out> promise;
  auto future = promise.get_future();
  spawn_blocking_raw([p = std::move(promise), j = std::decay_t<F>(std::forward<F>(job))]() mutable {
    Out out{std::unexpect, JoinError{}};
    try {
      if constexpr (std::is_void_v<R>) {
        j();
        out = Out{};
      } else {
        out = Out{std::in_place, j()};
      }
    } catch (const std::exception& e) {
      out = Out{std::unexpect, JoinError{e.what()}};
    } catch (...) {
      out = Out{std::unexpect, JoinError{"unknown panic"}};
    }
    detail::job_ending();
    p.set_value(std::move(out));
  });
  return future;
}

}  // namespace platform::runtime
