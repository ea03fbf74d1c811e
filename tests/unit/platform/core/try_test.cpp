/*
 * Checks that PLATFORM_TRY unwraps a std::expected, or returns its error from the enclosing
 * function at once. The helpers apply it to a value and to a void result and raise the caller's
 * step counter only afterwards, so an unchanged counter proves the early return. The last test
 * sends a move-only value through it.
 */
#include "platform/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Text = std::expected<std::string, std::string>;

Text ok_text() { return "value"; }
Text failing_text() { return std::unexpected(std::string("no such file")); }
std::expected<void, std::string> ok_void() { return {}; }
std::expected<void, std::string> failing_void() { return std::unexpected(std::string("write failed")); }

// Counts how far the function got, so a test sees that an error stops it at once.
std::expected<std::size_t, std::string> length_of(Text (*get)(), int& steps) {
  auto text = PLATFORM_TRY(get());
  ++steps;
  return text.size();
}

std::expected<int, std::string> after_void(std::expected<void, std::string> (*step)(), int& steps) {
  PLATFORM_TRY(step());
  ++steps;
  return 7;
}

TEST(Try, GivesTheValueOrReturnsTheErrorBeforeTheNextStep) {
  int steps = 0;
  EXPECT_EQ(length_of(ok_text, steps).value_or(0), 5u);
  EXPECT_EQ(steps, 1);
  auto failed = length_of(failing_text, steps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such file");
  EXPECT_EQ(steps, 1);
}

TEST(Try, AVoidExpectedIsAStatement) {
  int steps = 0;
  EXPECT_EQ(after_void(ok_void, steps).value_or(0), 7);
  auto failed = after_void(failing_void, steps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write failed");
  EXPECT_EQ(steps, 1);
}

TEST(Try, MovesAValueThatCannotBeCopied) {
  auto make = []() -> std::expected<std::unique_ptr<int>, std::string> { return std::make_unique<int>(42); };
  auto use = [&]() -> std::expected<int, std::string> {
    auto held = make();
    // A unique_ptr has no copy constructor, so this line compiles only if the macro hands the
    // value on by move.
    std::unique_ptr<int> p = PLATFORM_TRY(std::move(held));
    return *p;
  };
  EXPECT_EQ(use().value_or(0), 42);
}

}  // namespace
