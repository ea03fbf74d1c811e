#pragma once
// A command's outcome as the page's answer: a value as its JSON, nothing as null, an error
// text as the rejection.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/decode.hpp"
#include "shell/invocation.hpp"

namespace quorbin_lib {

template <class T>
shell::CommandResult reply(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>)
    return platform::Value(nullptr);
  else
    return platform::decode::encode(std::move(*outcome));
}

}  // namespace quorbin_lib
