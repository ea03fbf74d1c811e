#pragma once
// The chat tests collect log records with the shared capture.
#include "support/log_capture.hpp"

namespace jan_llm_test {

using testing_support::LogCapture;
using LoggedLine = LogCapture::Line;

}  // namespace jan_llm_test
