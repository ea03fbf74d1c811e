/*
 * Checks the UTF-8 and Unicode helpers: repairing invalid bytes, decoding a stream in pieces,
 * lower case, trimming, character classes, cutting, code points, quoting and lines. Most tests are
 * tables of input and expected bytes, written as hex escapes so that the exact encoding is
 * visible. The stream tests are different: a decoder keeps an unfinished character between calls
 * to push, so the order of calls matters and finish must come last to flush what is held.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t = platform::text;

namespace {

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

// A sequence that starts well but breaks off counts as one error, so E2 82 followed by "a" gives
// one replacement. If the second byte can never follow the lead, the lead is an error alone and
// the rest is examined afresh: after E0 only A0..BF may come, so E0 80 80 gives three.
TEST(TextLossy, ReplacesEachMaximalSubpartOnce) {
  const std::string R = "\xEF\xBF\xBD";
  // Some literals are split in two because a hex escape takes in all hex digits that follow;
  // "\x80b" in one piece would be read as a single escape.
  const std::vector<LossyCase> cases = {
      {"ascii", "abc", "abc"},
      {"valid multi-byte", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"two continuations are two errors", "\x80\x80", R + R},
      {"truncated three-byte is one error",
       "\xE2\x82"
       "a",
       R + "a"},
      {"truncated four-byte at end", "x\xF0\x9F\x98", "x" + R},
      {"overlong two-byte lead", "\xC0\xAF", R + R},
      {"E0 needs A0..BF", "\xE0\x80\x80", R + R + R},
      {"surrogate ED A0 80", "\xED\xA0\x80", R + R + R},
      {"F4 above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead",
       "\xF5"
       "a",
       R + "a"},
      {"lead then ascii",
       "\xC3"
       "A",
       R + "A"},
      {"FF", "\xFF", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::lossy_utf8(c.in), c.out) << c.name;
    // Text is valid exactly when the repair leaves it unchanged, so the same rows serve both
    // functions and need no extra column.
    EXPECT_EQ(t::is_valid_utf8(c.in), c.in == c.out) << c.name;
  }
}

TEST(TextStream, JoinsCharacterSplitAcrossPieces) {
  t::Utf8StreamDecoder d;
  // "é" = C3 A9 split between two pieces.
  EXPECT_EQ(d.push("caf\xC3"), "caf");
  // The C3 held back by the first push is completed by A9 and leads the output of the second.
  EXPECT_EQ(d.push("\xA9!"), "\xC3\xA9!");
  EXPECT_EQ(d.finish(), "");
}

TEST(TextStream, FourByteCharacterOneByteAtATime) {
  t::Utf8StreamDecoder d;
  std::string out;
  // Each push gets one byte, so the first three bytes of the emoji have to be remembered over
  // several calls before the character can be complete.
  for (char c : std::string("\xF0\x9F\x98\x80z")) out += d.push(std::string(1, c));
  out += d.finish();
  EXPECT_EQ(out, "\xF0\x9F\x98\x80z");
}

TEST(TextStream, InvalidBytesAndDanglingTail) {
  t::Utf8StreamDecoder d;
  // An invalid byte is replaced at once; it is not held back.
  EXPECT_EQ(d.push("a\xFF"), "a\xEF\xBF\xBD");
  // A lead byte followed by a non-continuation in the next piece.
  EXPECT_EQ(d.push("\xE2"), "");
  // The new piece shows that the held E2 can never be completed, so its replacement comes out
  // ahead of the "b".
  EXPECT_EQ(d.push("b"),
            "\xEF\xBF\xBD"
            "b");
  // An incomplete sequence at the end of the stream becomes one replacement.
  EXPECT_EQ(d.push("\xE2\x82"), "");
  EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
  // The first finish also clears the held bytes, so a second one has nothing to report.
  EXPECT_EQ(d.finish(), "");
}

// Lower case may change the length: ẞ shrinks from 3 bytes to 2 and İ grows from 2 to 3, so the
// result cannot be written over the input in place. It also depends on the neighbours, as Σ
// becomes ς at the end of a word and σ elsewhere.
TEST(TextLower, FullMappingWithRootLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC xyz", "abc xyz"},
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // ẞ -> ß
      {"\xC4\xB0", "i\xCC\x87"},     // İ -> i + combining dot above
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος (final ς)
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ -> σα (not final)
      {"TI\xE1\xBA\xBE"
       "NG VI\xE1\xBB\x86T",
       "ti\xE1\xBA\xBF"
       "ng vi\xE1\xBB\x87t"},  // TIẾNG VIỆT
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(t::to_lower(in), out) << in;
}

// White space is judged by character, not by byte, so multi-byte spaces are removed whole. An
// invalid byte is neither white space nor an obstacle: "\xFF " loses its space and keeps the FF
// unchanged.
TEST(TextTrim, UnicodeWhiteSpace) {
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string nel = "\xC2\x85";              // U+0085
  const std::string nbsp = "\xC2\xA0";
  const std::string zwsp = "\xE2\x80\x8B";  // U+200B is not White_Space
  struct Case {
    std::string in, both, start, end;
  };
  const std::vector<Case> cases = {
      {" \t\na b\r\n", "a b", "a b\r\n", " \t\na b"},
      {ideographic + "x" + ideographic, "x", "x" + ideographic, ideographic + "x"},
      {nel + "x" + nel, "x", "x" + nel, nel + "x"},
      {nbsp + "x" + nbsp, "x", "x" + nbsp, nbsp + "x"},
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
      {"   ", "", "", ""},
      {"", "", "", ""},
      {"\xFF ", "\xFF", "\xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::trim(c.in), c.both) << c.in;
    EXPECT_EQ(t::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(t::trim_end(c.in), c.end) << c.in;
  }
}

// The classes overlap: Ⅷ is both alphabetic and numeric, so code must not treat them as exclusive.
// Numeric is wider than the decimal digits and includes ½ and ².
TEST(TextClasses, AlphabeticNumericWhiteSpace) {
  struct Case {
    char32_t c;
    bool white, alpha, numeric;
  };
  const std::vector<Case> cases = {
      {U'a', false, true, false},      {U'Z', false, true, false},      {U'\u1EBF', false, true, false},  // ế
      {U'5', false, false, true},      {U'\u0663', false, false, true},  // Arabic-Indic 3 (Nd)
      {U'\u2167', false, true, true},                                    // Ⅷ (Nl, also Alphabetic)
      {U'\u00BD', false, false, true},                                   // ½ (No)
      {U'\u00B2', false, false, true},                                   // ² (No)
      {U'_', false, false, false},     {U'-', false, false, false},     {U' ', true, false, false},
      {U'\u3000', true, false, false}, {U'\u0085', true, false, false}, {U'\u200B', false, false, false},
      {U'\u4E2D', false, true, false},  // 中
      {U'\u0345', false, true, false},  // combining ypogegrammeni is Alphabetic
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::is_white_space(c.c), c.white) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(t::is_alphabetic(c.c), c.alpha) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(t::is_numeric(c.c), c.numeric) << std::hex << static_cast<unsigned>(c.c);
    // Alphanumeric is expected to be the union of the two classes, which is derived here and not
    // listed per row.
    EXPECT_EQ(t::is_alphanumeric(c.c), c.alpha || c.numeric) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(TextCut, NeverInsideACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €  (1 + 2 + 3 bytes)
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {4, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, s}, {100, s},
  };
  // In this string € occupies bytes 3 to 5, so limits of 4 and 5 both fall back to 3. A limit
  // beyond the end returns the whole string.
  for (const auto& [n, out] : cases) EXPECT_EQ(t::cut_at_boundary(s, n), out) << n;
  EXPECT_TRUE(t::is_char_boundary(s, 0));
  EXPECT_TRUE(t::is_char_boundary(s, 1));
  EXPECT_FALSE(t::is_char_boundary(s, 2));
  EXPECT_FALSE(t::is_char_boundary(s, 5));
  EXPECT_TRUE(t::is_char_boundary(s, 6));
  // The end of the string, offset 6, is a boundary, but an offset past it is not.
  EXPECT_FALSE(t::is_char_boundary(s, 7));
}

TEST(TextCodePoints, RoundTripAndReplacement) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(t::to_u32(s), (std::u32string{U'a', U'\u00E9', U'\U0001F600'}));
  EXPECT_EQ(t::from_u32(t::to_u32(s)), s);
  // An invalid byte becomes one U+FFFD, so the round trip gives back the same bytes only for valid
  // input.
  EXPECT_EQ(t::to_u32("\xFFx"), (std::u32string{U'\uFFFD', U'x'}));
  // Surrogates and values past U+10FFFF cannot be written as UTF-8.
  EXPECT_EQ(t::from_u32(std::u32string{char32_t(0xD800), char32_t(0x110000)}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextDebugQuote, EscapesLikeADebugString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"it's", "\"it's\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},        // NEL (control)
      {"\xC2\xA0", "\"\\u{a0}\""},        // no-break space
      {"\xE2\x80\x8B", "\"\\u{200b}\""},  // zero width space (format)
      {"\xE2\x80\xA8", "\"\\u{2028}\""},  // line separator
      {"e\xCC\x81", "\"e\\u{301}\""},     // combining acute (grapheme extend)
      {"Vi\xE1\xBB\x87t \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"Vi\xE1\xBB\x87t \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"\xEE\x80\x80", "\"\\u{e000}\""},  // private use
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(t::debug_quote(in), out) << out;
}

// A final line break ends the last line and does not open another, so "a\n\nb\n" has three lines
// and its last two are the empty one and b. A CR is dropped only as part of CR LF.
TEST(TextLines, FirstLineAndTheLastOnesJoined) {
  struct Case {
    std::string text;
    std::string first;
    std::string last_two;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"one", "one", "one"},
      {"one\r\ntwo\r\nthree\r\n", "one", "two | three"},
      {"a\n\nb\n", "a", " | b"},   // an empty line counts
      {"a\nb\r", "a", "a | b\r"},  // a lone CR at the end stays
      {"\r\nx\ny\nz", "", "y | z"},
      {"a\rb\nc", "a\rb", "a\rb | c"},  // a CR inside a line is text
  };
  for (const auto& c : cases) {
    // PrintToString shows the line breaks as escapes, which keeps a failing row readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(t::first_line(c.text), c.first);
    EXPECT_EQ(t::join_last_lines(c.text, 2, " | "), c.last_two);
  }
}

}  // namespace
