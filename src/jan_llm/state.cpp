/*
 * Builds the shared engine state around a random key drawn on each call.
 */
#include "jan_llm/state.hpp"

#include "platform/crypto.hpp"

namespace jan_llm {

std::shared_ptr<JanLLMState> JanLLMState::create() {
  return std::make_shared<JanLLMState>(platform::crypto::random_string(32, platform::crypto::kAlnum));
}

}  // namespace jan_llm
