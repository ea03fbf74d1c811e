#pragma once
// Passing an error up, in one line: `auto v = PLATFORM_TRY(f());` gives the value of the
// std::expected that f() returns, or returns its error from the enclosing function (whose
// std::expected has the same error type). For std::expected<void, E> it is a statement.
// A statement expression, as SerenityOS's TRY: `__extension__` keeps -Wpedantic quiet on both
// g++ and clang. The expected is held by value, so an expression naming a variable copies it:
// write PLATFORM_TRY(std::move(x)) for a variable.
#include <expected>
#include <utility>

#define PLATFORM_TRY(...)                                                                       \
  __extension__({                                                                               \
    auto platform_try_result_ = (__VA_ARGS__);                                                  \
    if (!platform_try_result_) return std::unexpected(std::move(platform_try_result_).error()); \
    std::move(platform_try_result_).value();                                                    \
  })
