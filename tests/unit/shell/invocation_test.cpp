// Responders settle exactly once; channel arguments resolve through the web view's factory.
#include "shell/invocation.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

// Collects answers in the order they arrive. The responders hold a pointer to this object and may
// still answer from their destructors, so it has to outlive them.
struct Answers {
  std::vector<std::pair<bool, std::string>> got;
  shell::Responder make() {
    return shell::Responder([this](bool ok, std::string p) { got.emplace_back(ok, std::move(p)); });
  }
};

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  Answers a;
  {
    auto r = a.make();
    r.resolve(platform::Value::object({{"z", 1}, {"a", 2}}));
    // The call is already settled, so this adds no entry.
    r.reject("late");
  }
  { auto r = a.make(); }
  {
    auto r = a.make();
    auto other = a.make();
    r = std::move(other);  // the unanswered call that r held is rejected, not lost
    r.reject("moved");
  }
  // Four entries for four responders: the resolved one, the dropped one, the call that r gave up
  // on assignment, and "moved". The emptied other adds nothing when it is destroyed.
  ASSERT_EQ(a.got.size(), 4u);
  EXPECT_EQ(a.got[0], std::pair(true, std::string(R"({"z":1,"a":2})")));
  EXPECT_EQ(a.got[1], std::pair(false, std::string("command answered nothing")));
  EXPECT_EQ(a.got[2], std::pair(false, std::string("command answered nothing")));
  EXPECT_EQ(a.got[3], std::pair(false, std::string("moved")));
}

// A moved-in text becomes its JSON text in place; whatever the text holds, the answer is the
// text that serialising the value gives.
TEST(Responder, AMovedTextAnswersItsJsonText) {
  for (std::string text : {std::string("plain AQID+/=="), std::string("Lỗi"), std::string("q\"b\\n\nt\x01"),
                           std::string("bad \xff byte"), std::string(), std::string(300000, 'B')}) {
    Answers a;
    // A copy is moved in, so text is still intact for the expected value below.
    a.make().resolve(platform::Value(std::string(text)));
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0], std::pair(true, platform::to_json_text(platform::Value(text)))) << text.substr(0, 20);
  }
}

class Channels : public shell::ChannelFactory {
 public:
  // Id 404 plays a channel the web view does not know. Each id is noted before the answer, so
  // asked shows which arguments got as far as the factory.
  std::shared_ptr<platform::Channel> channel(std::uint64_t id) override {
    asked.push_back(id);
    return id == 404 ? nullptr : std::make_shared<testing_support::RecordingChannel>();
  }
  std::vector<std::uint64_t> asked;
};

TEST(Invocation, ChannelArgument) {
  auto channels = std::make_shared<Channels>();
  shell::Invocation inv;
  inv.command = "jan_stream_chat";
  inv.channels = channels;
  // The number must fill the rest of the text after the prefix, so "12x" fails as a whole and is
  // not read as 12. A malformed text, an unknown id and a value of the wrong type each have their
  // own message.
  struct Case {
    platform::Value value;
    std::string error;  // empty: resolves
  } cases[] = {
      {"__CHANNEL__:12", ""},
      {"__CHANNEL__:", "invalid value: string \"__CHANNEL__:\", expected a channel"},
      {"__CHANNEL__:12x", "invalid value: string \"__CHANNEL__:12x\", expected a channel"},
      {"12", "invalid value: string \"12\", expected a channel"},
      {"__CHANNEL__:404", "unknown channel 404"},
      {5, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    inv.payload.json = platform::Value::object({{"channel", c.value}});
    auto ch = inv.channel("channel");
    if (c.error.empty()) {
      // Two checks: the lookup succeeded, and the channel pointer inside it is not null.
      EXPECT_TRUE(ch && *ch) << c.value.dump();
    } else {
      ASSERT_FALSE(ch) << c.value.dump();
      EXPECT_EQ(ch.error(), "invalid args `channel` for command `jan_stream_chat`: " + c.error);
    }
  }
  // The malformed arguments were refused before the factory was asked; 404 was well formed, so it
  // was passed on.
  EXPECT_EQ(channels->asked, (std::vector<std::uint64_t>{12, 404}));
}

}  // namespace
