// Record format, ids, time stamps and the request reader of the code-file store.
#include "code_files_local/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "platform/decode.hpp"
#include "platform/json.hpp"

namespace {

using code_files_local::LocalCodeFile;

// Pins down the text forms of a code-file store: UTC time stamps, ids, the JSON record, the
// replies and the save request. Records go out through record_text and come back through
// parse_record, while replies and requests pass through platform::decode. The readers and the
// record writer report failure in their result, so a test looks at the result before it takes the
// value or the error text. sample and same supply and compare records, and the tests share no
// state, so their order does not matter.
LocalCodeFile sample() {
  return {"18e0a1b2c3d4e-9f",    "Hello", "python", "print('hi')", "2024-03-05T07:08:09Z",
          "2024-03-06T00:00:00Z"};
}

// Compares field by field, so a field added to LocalCodeFile needs a clause here, or the read-back
// tests would not notice its loss.
bool same(const LocalCodeFile& a, const LocalCodeFile& b) {
  return a.id == b.id && a.name == b.name && a.language == b.language && a.code == b.code &&
         a.created_at == b.created_at && a.updated_at == b.updated_at;
}

// The rows sit on the edges of the leap-year rule. 4107542399 is the last second of 28 February
// 2100, and one second more gives 1 March, so no 29 February comes between.
TEST(CodeFileTimeStamp, CalendarWalk) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {951825600, "2000-02-29T12:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {4107542399, "2100-02-28T23:59:59Z"}, {1709622489, "2024-03-05T07:08:09Z"},
      {94694399, "1972-12-31T23:59:59Z"},                                           // day 366 of a leap year
      {946684799, "1999-12-31T23:59:59Z"},  {13574563200, "2400-02-29T00:00:00Z"},  // divisible by 400: leap
  };
  for (const auto& c : cases) EXPECT_EQ(code_files_local::iso_from_secs(c.secs), c.text) << c.secs;
}

TEST(CodeFileTimeStamp, NowHasTheFixedFormAndTheCurrentTime) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string now = code_files_local::now_iso();
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  // The second may tick over between two clock readings, so the text may match the reading before
  // the call or the one after it.
  EXPECT_TRUE(now == code_files_local::iso_from_secs(before) || now == code_files_local::iso_from_secs(after))
      << now;
}

TEST(CodeFileId, FormOfTheParts) {
  EXPECT_EQ(code_files_local::format_id(0, 0), "0-0");  // a clock before 1970
  EXPECT_EQ(code_files_local::format_id(0x18E0A1B2C3D4EULL, 0xDEADBEEF), "18e0a1b2c3d4e-deadbeef");
  // Both parts are lower-case hex without padding, so 0x0000000F becomes "f". The first number is
  // the instant 1709622489 of the calendar test, in microseconds.
  EXPECT_EQ(code_files_local::format_id(1709622489000000ULL, 0x0000000F), "612e481282840-f");
}

TEST(CodeFileId, NewIdsAreMicrosecondsAndRandomBits) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string a = code_files_local::new_id();
  const std::string b = code_files_local::new_id();
  // Thirteen hex digits with no leading zero hold microsecond counts from 2^48 to 2^52 - 1,
  // roughly the years 1978 to 2112. The second part is an unpadded 32-bit number: a lone 0, or up
  // to eight digits that do not start with 0.
  const std::regex form(R"([1-9a-f][0-9a-f]{12}-(0|[1-9a-f][0-9a-f]{0,7}))");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  const auto first = std::stoull(a.substr(0, a.find('-')), nullptr, 16);
  // micros was read before the id was made, so it is the lower bound; the upper bound leaves ten
  // seconds for a slow run.
  EXPECT_GE(first, static_cast<unsigned long long>(micros));
  EXPECT_LT(first, static_cast<unsigned long long>(micros) + 10'000'000ULL);
  EXPECT_NE(a, b);  // two 32-bit draws colliding would be a broken generator
  EXPECT_TRUE(code_files_local::is_valid_id(a));
}

// The rule looks for two characters and nothing else: ".." passes because it has no slash, and
// "../x" fails because it has one. The NUL row gives its length, since a plain literal would stop
// at the NUL and become the valid id "a".
TEST(CodeFileIdRule, SlashAndNulAreRefused) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"abc-1", true}, {"", true},     {"..", true},    {".", true},  {"a b", true},
      {"ünï", true},   {"a/b", false}, {"../x", false}, {"/", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(code_files_local::is_valid_id(c.id), c.valid) << c.id;
}

TEST(CodeFileRecordText, ExactPrettyTextWithEscapes) {
  LocalCodeFile f{"id-1", "Ünïcode ✓", "c", "a\"b\\c\td\ne\r\b\f\x01\x1f\x7f/", "x", "y"};
  auto text = code_files_local::record_text(f);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"id\": \"id-1\",\n"
            "  \"name\": \"Ünïcode ✓\",\n"
            "  \"language\": \"c\",\n"
            "  \"code\": \"a\\\"b\\\\c\\td\\ne\\r\\b\\f\\u0001\\u001f\x7f/\",\n"
            "  \"created_at\": \"x\",\n"
            "  \"updated_at\": \"y\"\n"
            "}");
}

TEST(CodeFileRecordText, ReadsBackAsTheSameRecord) {
  LocalCodeFile f = sample();
  // The literal's own length, so the NUL inside is part of the code and nothing past the end is.
  using namespace std::string_literals;
  f.code = "line1\nline2\t\"q\"\\ \x02 \0 é 字"s;
  auto text = code_files_local::record_text(f);
  ASSERT_TRUE(text);
  auto back = code_files_local::parse_record(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(same(*back, f));
}

// The bytes 0xff and 0xfe never occur in UTF-8. The writer must return an error for them, not
// throw or put replacement characters in the text.
TEST(CodeFileRecordText, InvalidUtf8IsAWriterError) {
  LocalCodeFile f = sample();
  f.code = "\xff\xfe";
  EXPECT_FALSE(code_files_local::record_text(f));
}

TEST(CodeFileRecordReader, FormsAndFaults) {
  // Holds the members without braces, so that a row can put keys before or after them. The
  // duplicate row puts one more "id" in front, which makes the key appear twice.
  const std::string six =
      R"("id":"i","name":"n","language":"l","code":"c","created_at":"a","updated_at":"b")";
  // The array rows are positional, in the order id, name, language, code, created_at, updated_at,
  // and need exactly six elements. An empty error_part on a failing row means that only the
  // failure counts, not its wording.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string error_part;  // expected inside the error text
  } cases[] = {
      {"object", "{" + six + "}", true, ""},
      {"white space around", " \n\t{" + six + "}\n ", true, ""},
      {"extra keys ignored", R"({"extra":{"deep":[1,null]},)" + six + R"(,"more":null})", true, ""},
      {"array of six", R"(["i","n","l","c","a","b"])", true, ""},
      {"missing created_at", R"({"id":"i","name":"n","language":"l","code":"c","updated_at":"b"})", false,
       "missing field `created_at`"},
      {"null code", R"({"id":"i","name":"n","language":"l","code":null,"created_at":"a","updated_at":"b"})",
       false, "invalid type: null"},
      {"number id", R"({"id":5,"name":"n","language":"l","code":"c","created_at":"a","updated_at":"b"})",
       false, "invalid type"},
      {"second value", "{" + six + "} {}", false, ""},
      {"duplicate key", R"({"id":"x",)" + six + "}", false, "duplicate field `id`"},
      {"array of five", R"(["i","n","l","c","a"])", false, "struct LocalCodeFile with 6 elements"},
      {"array of seven", R"(["i","n","l","c","a","b","z"])", false, "invalid length 7"},
      {"a string", R"("text")", false, "struct LocalCodeFile"},
      {"not UTF-8", "{\"id\":\"\xff\"}", false, "UTF-8"},
      {"byte-order mark", "\xEF\xBB\xBF{" + six + "}", false, "line 1 column 1"},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    auto r = code_files_local::parse_record(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    // The checks above do not stop the test, so these conditions keep the value from being read on
    // failure and the error from being read on success.
    if (r && c.ok) {
      EXPECT_TRUE(same(*r, LocalCodeFile{"i", "n", "l", "c", "a", "b"})) << c.what;
    }
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    }
  }
}

TEST(CodeFileReplies, CompactWithDeclaredKeyOrder) {
  const LocalCodeFile f = sample();
  // The raw string needs the j delimiter because the sample code ends in a parenthesis followed by
  // a quote, which would close a plain one.
  EXPECT_EQ(platform::to_json_text(platform::decode::encode(f)),
            R"j({"id":"18e0a1b2c3d4e-9f","name":"Hello","language":"python","code":"print('hi')",)j"
            R"("created_at":"2024-03-05T07:08:09Z","updated_at":"2024-03-06T00:00:00Z"})");
  // The size is the number passed in, not a count of the code: print('hi') has 11 bytes, yet the
  // reply says 123. The code itself is left out of this form.
  const auto meta = code_files_local::meta_of(f, 123);
  EXPECT_EQ(
      platform::to_json_text(platform::decode::encode(std::vector{meta, meta})),
      std::string("[") +
          R"({"id":"18e0a1b2c3d4e-9f","name":"Hello","language":"python","created_at":"2024-03-05T07:08:09Z",)"
          R"("updated_at":"2024-03-06T00:00:00Z","size_bytes":123},)" +
          R"({"id":"18e0a1b2c3d4e-9f","name":"Hello","language":"python","created_at":"2024-03-05T07:08:09Z",)"
          R"("updated_at":"2024-03-06T00:00:00Z","size_bytes":123}])");
  // An empty list must come out as an empty array, not as null.
  EXPECT_EQ(
      platform::to_json_text(platform::decode::encode(std::vector<code_files_local::LocalCodeFileMeta>{})),
      "[]");
}

// Only id is optional, and a missing key and null both leave it empty. In the array form its place
// must still be filled, so ["n","l","c"] is refused for its length instead of being read without
// an id.
TEST(CodeFileRequestReader, ObjectAndArrayForms) {
  using Req = code_files_local::SaveLocalFileRequest;
  auto decode = [](const char* json) {
    return platform::decode::from_value<Req>(platform::Value::parse(json));
  };
  auto full = decode(R"({"id":"x","name":"n","language":"l","code":"c","other":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->id, std::optional<std::string>("x"));
  EXPECT_EQ(full->code, "c");
  auto no_id = decode(R"({"name":"n","language":"l","code":"c"})");
  ASSERT_TRUE(no_id);
  EXPECT_FALSE(no_id->id);
  auto null_id = decode(R"({"id":null,"name":"n","language":"l","code":"c"})");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->id);
  auto arr = decode(R"([null,"n","l","c"])");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->id);
  EXPECT_EQ(arr->language, "l");
  auto arr_id = decode(R"(["x","n","l","c"])");
  ASSERT_TRUE(arr_id);
  EXPECT_EQ(arr_id->id, std::optional<std::string>("x"));

  struct Bad {
    const char* json;
    const char* part;
  } bad[] = {
      {R"({"language":"l"})", "missing field `name`"},  // the first missing one in field order
      {R"({"name":"n","language":"l"})", "missing field `code`"},
      {R"({"id":7,"name":"n","language":"l","code":"c"})", "invalid type: integer `7`"},
      {R"({"name":null,"language":"l","code":"c"})", "invalid type: null"},
      {R"(["n","l","c"])", "struct SaveLocalFileRequest with 4 elements"},
      {R"([null,"n","l","c","x"])", "invalid length 5"},
      {R"("text")", "struct SaveLocalFileRequest"},
  };
  for (const auto& b : bad) {
    auto r = decode(b.json);
    // Ends the test at the first row that is wrongly accepted, because the next line reads the
    // error, which exists only on failure.
    ASSERT_FALSE(r) << b.json;
    EXPECT_NE(r.error().find(b.part), std::string::npos) << b.json << ": " << r.error();
  }
}

}  // namespace
