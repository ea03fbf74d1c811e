#pragma once
// Puts an environment variable back as it was when the test ends, so later tests of the
// same process see the sandbox's value.
#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

class EnvRestore {
 public:
  explicit EnvRestore(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) value_ = v;
  }
  // Also sets the variable for the test; null unsets it.
  EnvRestore(std::string name, const char* value) : EnvRestore(std::move(name)) {
    value ? ::setenv(name_.c_str(), value, 1) : ::unsetenv(name_.c_str());
  }
  ~EnvRestore() { value_ ? ::setenv(name_.c_str(), value_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  EnvRestore(const EnvRestore&) = delete;
  EnvRestore& operator=(const EnvRestore&) = delete;

 private:
  std::string name_;
  std::optional<std::string> value_;
};

}  // namespace testing_support
