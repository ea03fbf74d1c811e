// One parsed chunk at a time, and the byte stream split into lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jan_llm/chat.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using jan_llm::process_sse_chunk;
using jan_llm::SseStreamParser;
using platform::SortedJson;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::RecordingChannel;

// One reply as seen by process_sse_chunk. The three members outlive each call, so a test that
// feeds several chunks sees what has built up across them, and cases that must not affect each
// other need a Turn of their own.
struct Turn {
  RecordingChannel channel;
  std::vector<SortedJson> calls;
  // Starts as "stop", so a test that expects "stop" at the end is checking that no chunk replaced
  // it.
  std::string finish = "stop";
  void chunk(std::string_view json) { process_sse_chunk(channel, Value::parse(json), calls, finish); }
  // Writes one line per call, in list order and with a line feed after each, so a single text
  // comparison covers the number of entries, their order and their fields.
  std::string calls_text() const {
    std::string out;
    for (const auto& c : calls) out += platform::to_json_text(c) + "\n";
    return out;
  }
};

// Builds the expected message with the project's own JSON writer, so a test can give plain content
// and leave quoting and escapes to the writer.
std::string chunk_msg(std::string_view delta) {
  return platform::to_json_text(Value{{"event", "chunk"}, {"data", Value{{"delta", delta}}}});
}

TEST(ProcessChunk, ForwardsNonEmptyContentOnly) {
  Turn t;
  t.chunk(R"({"choices":[{"delta":{"content":""}}]})");
  t.chunk(R"({"choices":[{"delta":{"role":"assistant"}}]})");
  t.chunk(R"({"choices":[{"delta":{"content":null}}]})");
  t.chunk(R"({"choices":[{"delta":{"content":"Xin"}}]})");
  // The leading blank of the content must survive, since the pieces of a reply are simply put one
  // after another. The null finish_reason leaves "stop" in place, and index, model and usage have
  // no effect.
  t.chunk(
      R"({"choices":[{"index":0,"delta":{"content":" chào"},"finish_reason":null}],"model":"m","usage":{}})");
  EXPECT_THAT(t.channel.messages(), ElementsAre(chunk_msg("Xin"), chunk_msg(" chào")));
  EXPECT_EQ(t.finish, "stop");
  EXPECT_THAT(t.calls, IsEmpty());
}

TEST(ProcessChunk, ChunksWithoutUsableChoicesChangeNothing) {
  Turn t;
  // All inputs go through the same Turn, so one that changed anything would still show in the
  // checks after the loop. The last is the closest to a real choice: it is an object, but its
  // finish_reason is a number and its delta a string, and both are ignored.
  for (const char* json :
       {R"([])", R"("text")", R"({})", R"({"choices":{}})", R"({"choices":[]})",
        R"({"choices":[1,"x",null]})", R"({"choices":[{"finish_reason":7,"delta":"hi"}]})"}) {
    t.chunk(json);
  }
  EXPECT_THAT(t.channel.messages(), IsEmpty());
  EXPECT_EQ(t.finish, "stop");
  EXPECT_THAT(t.calls, IsEmpty());
}

TEST(ProcessChunk, FinishReasonKeepsTheLastNamedText) {
  // The text "null" and the empty text count as no reason, just like a JSON null. With two named
  // reasons in one chunk the later one replaces the earlier, so "length" followed by "eos" ends as
  // "eos".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"choices":[{"finish_reason":"length"}]})", "length"},
      {R"({"choices":[{"finish_reason":"null"}]})", "stop"},
      {R"({"choices":[{"finish_reason":null}]})", "stop"},
      {R"({"choices":[{"finish_reason":""}]})", "stop"},
      {R"({"choices":[{"finish_reason":"length"},{"finish_reason":"eos"}]})", "eos"},
  };
  for (const auto& [json, expected] : cases) {
    // A new Turn for each case, because the "length" left by the first one would otherwise still
    // be there in the cases that expect "stop".
    Turn t;
    t.chunk(json);
    EXPECT_EQ(t.finish, expected) << json;
  }
}

TEST(ProcessChunk, TwoChoicesAreHandledInOrder) {
  Turn t;
  // The two adjacent literals form one JSON text with two choices. Their contents go out as
  // separate messages in array order, and the second finish_reason overwrites the first.
  t.chunk(R"({"choices":[{"delta":{"content":"một"},"finish_reason":"length"},)"
          R"({"delta":{"content":"hai"},"finish_reason":"stop2"}]})");
  EXPECT_THAT(t.channel.messages(), ElementsAre(chunk_msg("một"), chunk_msg("hai")));
  EXPECT_EQ(t.finish, "stop2");
}

TEST(ProcessChunk, FragmentsOfOneIndexAreJoined) {
  Turn t;
  // The first fragment brings the id, the type, the name and the start of the arguments, {"city":
  // with nothing after it. Arguments are kept as text and may be invalid JSON until the last
  // fragment has come.
  t.chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_9","type":"function",)"
          R"("function":{"name":"get_weather","arguments":"{\"city\":"}}]}}]})");
  // Has neither id nor name, so only the index ties it to the entry. Its text is appended to the
  // stored {"city": and completes the object.
  t.chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Hà Nội\"}"}}]}}]})");
  // An empty name must not wipe the stored one, and empty arguments append nothing.
  t.chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"","arguments":""}}]}}]})");
  // SortedJson writes its keys in alphabetical order, so function comes before id and type
  // although the fragment gave the id first.
  EXPECT_EQ(
      t.calls_text(),
      R"({"function":{"arguments":"{\"city\":\"Hà Nội\"}","name":"get_weather"},"id":"call_9","type":"function"})"
      "\n");
  EXPECT_THAT(t.channel.messages(), IsEmpty());
}

TEST(ProcessChunk, AFirstFragmentWithIndexTwoCreatesTheEntriesBeforeIt) {
  Turn t;
  // The index is a position in the list. Index 2 on an empty list therefore first makes entries 0
  // and 1, with empty texts and the type "function", and then fills the third from the fragment.
  t.chunk(
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"name":"f","arguments":"{}"}}]}}]})");
  EXPECT_EQ(t.calls_text(), R"({"function":{"arguments":"","name":""},"id":"","type":"function"})"
                            "\n"
                            R"({"function":{"arguments":"","name":""},"id":"","type":"function"})"
                            "\n"
                            R"({"function":{"arguments":"{}","name":"f"},"id":"c2","type":"function"})"
                            "\n");
}

TEST(ProcessChunk, EmptyNameKeepsTheNameButEmptyIdClearsTheId) {
  Turn t;
  t.chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"first"}}]}}]})");
  // The two fields follow different rules: a string id replaces the stored one even when it is
  // empty, while a name replaces it only when it has text.
  t.chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":""}}]}}]})");
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0]["id"], "");
  EXPECT_EQ(t.calls[0]["function"]["name"], "first");
}

TEST(ProcessChunk, IndexesThatAreNotNonNegativeIntegersMeanEntryZero) {
  // Each text is spliced into the fragment in front of "function", and the empty one stands for a
  // missing index. A negative number, a fraction, a string and null are treated like a missing
  // index, so the fragment lands in entry 0 instead of being dropped.
  for (const char* index : {"", R"("index":-1,)", R"("index":1.5,)", R"("index":"1",)", R"("index":null,)"}) {
    Turn t;
    t.chunk(std::string(R"({"choices":[{"delta":{"tool_calls":[{)") + index +
            R"("function":{"arguments":"x"}}]}}]})");
    ASSERT_EQ(t.calls.size(), 1u) << index;
    EXPECT_EQ(t.calls[0]["function"]["arguments"], "x") << index;
  }
}

TEST(ProcessChunk, ContentGoesOutBeforeTheSameElementsFragmentsAndTypeIsFixed) {
  Turn t;
  t.chunk(
      R"({"choices":[{"delta":{"content":"Đang tra cứu","tool_calls":[{"index":0,"type":"other","id":"q"}]}}]})");
  EXPECT_THAT(t.channel.messages(), ElementsAre(chunk_msg("Đang tra cứu")));
  ASSERT_EQ(t.calls.size(), 1u);
  // The fragment said "other", but the stored type does not follow the server's value.
  EXPECT_EQ(t.calls[0]["type"], "function");
}

TEST(ProcessChunk, AnIndexBeyondTheLimitIsDroppedWithAWarning) {
  testing_support::LogCapture logs;
  Turn t;
  // The first index is 2^64 - 1, the largest unsigned 64-bit number, and 256 is the first one past
  // the limit. As a high index also creates the entries before it, the limit has to be checked
  // before the list grows; here it stays empty.
  t.chunk(
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"id":"x"},{"index":256,"id":"y"}]}}]})");
  EXPECT_THAT(t.calls, IsEmpty());
  int warnings = 0;
  for (const auto& l : logs.lines()) {
    // Counts by level and target, so other log lines do not disturb the result. Two dropped
    // fragments must give two warnings, not one for the chunk.
    if (l.level == platform::log::Level::Warn && l.target == "quorbin_ai_lib::jan_llm") ++warnings;
  }
  EXPECT_EQ(warnings, 2);

  // 255 is the highest index accepted and makes a list of 256 entries. The same Turn is used to
  // show that the dropped fragments did not stop later ones from being taken.
  t.chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":255,"id":"last"}]}}]})");
  ASSERT_EQ(t.calls.size(), 256u);
  EXPECT_EQ(t.calls[255]["id"], "last");
}

// ---- the byte stream ------------------------------------------------------------------

std::string data_line(std::string_view content) {
  // One server event: the "data: " prefix, a chunk with a single choice, and the line feed plus
  // blank line that end an event.
  return "data: " +
         platform::to_json_text(
             Value{{"choices", Value::array({Value{{"delta", Value{{"content", content}}}}})}}) +
         "\n\n";
}

// A parser together with the channel it writes to. The channel must stay declared first: members
// are built in the order of their declaration, and the parser is given the channel when it is
// built.
struct Stream {
  RecordingChannel channel;
  SseStreamParser parser{channel, std::chrono::steady_clock::now()};
  // Feeds the pieces in turn; the index of the piece that ended the stream, or -1.
  int feed(const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Feeding stops at the piece for which the parser returns false, so the pieces after it
      // never reach the parser through this helper.
      if (!parser.feed(pieces[i])) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST(StreamParser, ContentInSmallPiecesArrivesInOrder) {
  std::string bytes;
  for (const char* word : {"Một", " hai", " ba", " 🚀"}) bytes += data_line(word);
  Stream s;
  std::vector<std::string> pieces;
  // Pieces of three bytes cut through the prefix, the JSON and the characters. The rocket takes
  // four bytes in UTF-8, so no single piece can hold it.
  for (std::size_t i = 0; i < bytes.size(); i += 3) pieces.push_back(bytes.substr(i, 3));
  EXPECT_EQ(s.feed(pieces), -1);
  EXPECT_THAT(s.channel.messages(),
              ElementsAre(chunk_msg("Một"), chunk_msg(" hai"), chunk_msg(" ba"), chunk_msg(" 🚀")));
  EXPECT_EQ(s.parser.chunk_count(), 4u);
}

// Only the chunk's top-level "choices" counts: other members, however large or nested, and a
// "choices" inside them change nothing; a repeated "choices" is read as its last copy; any
// JSON value counts as a chunk, text that is not JSON does not.
TEST(StreamParser, OnlyTheTopLevelChoicesOfAChunkAreRead) {
  // The line holds only the JSON; the loop adds the prefix and the line ends. Messages and chunks
  // are expected separately because a line such as 5 counts as a chunk and still sends nothing.
  struct Case {
    std::string line;
    std::vector<std::string> messages;
    std::size_t chunks;
  };
  const std::vector<Case> cases = {
      {R"({"id":"c1","choices":[{"delta":{"content":"a"}}],"model":"m","timings":{"n":[1,2,{"x":null}]}})",
       {chunk_msg("a")},
       1},
      {R"({"usage":{"choices":[{"delta":{"content":"no"}}]},"choices":[{"delta":{"content":"yes"}}]})",
       {chunk_msg("yes")},
       1},
      {R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"last"}}]})",
       {chunk_msg("last")},
       1},
      {R"({"meta":{"choices":[{"delta":{"content":"hidden"}}]}})", {}, 1},
      {R"([{"choices":[{"delta":{"content":"in an array"}}]}])", {}, 1},
      {R"(5)", {}, 1},
      {R"({"choices":[{"delta":{"content":"cut"}})", {}, 0},
  };
  for (const auto& c : cases) {
    Stream s;
    // The result -1 applies to the cut-off JSON too: a line that cannot be parsed is passed over
    // and does not end the stream.
    EXPECT_EQ(s.feed({"data: " + c.line + "\n\n"}), -1) << c.line;
    EXPECT_EQ(s.channel.messages(), c.messages) << c.line;
    EXPECT_EQ(s.parser.chunk_count(), c.chunks) << c.line;
  }
}

TEST(StreamParser, ACharacterSplitAcrossPiecesStaysWhole) {
  const std::string line = data_line("ệ");  // U+1EC7: E1 BB 87
  // The cut falls after the first of the character's three bytes, so neither piece is valid UTF-8
  // alone. The parser has to join bytes before it decodes them.
  const auto at = line.find("\xE1\xBB\x87") + 1;
  Stream s;
  s.feed({line.substr(0, at), line.substr(at)});
  EXPECT_THAT(s.channel.messages(), ElementsAre(chunk_msg("ệ")));
}

TEST(StreamParser, InvalidBytesBecomeReplacementCharacters) {
  Stream s;
  // The byte FF never occurs in UTF-8. The literal is split before the b because a hex escape
  // takes every hex digit that follows, and b is one; the expected text below is split for the
  // same reason.
  s.feed(
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF"
       "b\"}}]}\n"});
  EXPECT_THAT(s.channel.messages(), ElementsAre(chunk_msg("a\xEF\xBF\xBD"
                                                          "b")));
}

TEST(StreamParser, EndMarkerWithCarriageReturnStopsEverythingAfterIt) {
  testing_support::LogCapture logs;
  Stream s;
  // The marker is in the second piece, hence the index 1. The data line after it in that same
  // piece is dropped as well, and the helper no longer feeds the third piece.
  const int ended =
      s.feed({data_line("trước"), "data: [DONE]\r\n" + data_line("same piece"), data_line("later")});
  EXPECT_EQ(ended, 1);
  // Calls the parser directly, past the helper's early stop, to show that the end is remembered:
  // it keeps returning false and sends nothing.
  EXPECT_FALSE(s.parser.feed(data_line("after the end")));
  EXPECT_THAT(s.channel.messages(), ElementsAre(chunk_msg("trước")));
  EXPECT_THAT(logs.messages(), ::testing::Contains("[Jan] SSE [DONE] received"));
}

TEST(StreamParser, LinesThatAreNotDataChunksAreSkipped) {
  Stream s;
  // The prefix needs its blank, so "data:{" is skipped. "[DONE]" followed by more text is neither
  // the end marker nor JSON, and reading goes on. Blanks around a whole line are removed before
  // the prefix is looked for. The last piece has no line feed and so is not handled yet.
  s.feed({"event: message\n", ": keep-alive\n", "\n", "   \r\n",
          "data:{\"choices\":[{\"delta\":{\"content\":\"no blank\"}}]}\n", "data: {not json}\n",
          "data: [DONE] \tx\n",
          "data: 42\n",  // parses, so it counts as a chunk, but carries nothing
          "  data: {\"choices\":[{\"delta\":{\"content\":\"trimmed\"}}]}  \r\n",
          "data: {\"choices\":[{\"delta\":{\"content\":\"no line feed yet\"}}]}"});
  EXPECT_THAT(s.channel.messages(), ElementsAre(chunk_msg("trimmed")));
  // The two chunks are the 42 and the trimmed line.
  EXPECT_EQ(s.parser.chunk_count(), 2u);
}

TEST(StreamParser, FirstTokenIsLoggedOnceAtTheFirstParsedChunk) {
  testing_support::LogCapture logs;
  Stream s;
  // The first line is not JSON, so it must not set off the log entry. Of the two chunks after it,
  // only the first may.
  s.feed({"data: nope\n", data_line("a"), data_line("b")});
  int first = 0;
  for (const auto& m : logs.messages()) {
    // The time in between differs from run to run, so only the two ends of the message are
    // compared.
    if (m.starts_with("[Jan] ⚡ First token at ") && m.ends_with("ms")) ++first;
  }
  EXPECT_EQ(first, 1);
}

TEST(StreamParser, AssemblesToolCallsAcrossLines) {
  Stream s;
  // The arguments arrive as {"a" in the first event and :1} in the second. That event also carries
  // the finish_reason, so both members of one choice must be handled.
  s.feed(
      {"data: "
       "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"f\","
       "\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\":1}\"}}]},"
       "\"finish_reason\":\"tool_calls\"}]}\n\n"});
  ASSERT_EQ(s.parser.tool_calls().size(), 1u);
  EXPECT_EQ(s.parser.tool_calls()[0]["function"]["arguments"], "{\"a\":1}");
  EXPECT_EQ(s.parser.finish_reason(), "tool_calls");
}

}  // namespace
