// Pure rules of the workspace files: the cut, the extension, the name order, the Word
// document walk and its line clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jan_fs/docx_text.hpp"
#include "jan_fs/list_files.hpp"
#include "jan_fs/read_file.hpp"
#include "support/support.hpp"

namespace {

using platform::text::kTruncationNotice;

TEST(TruncateUtf8, NoticeIsFortyNineBytes) { EXPECT_EQ(kTruncationNotice.size(), 49u); }

TEST(TruncateUtf8, CutsOnCharacterBoundaries) {
  const std::string two = "\xC3\xA9";           // é
  const std::string three = "\xE1\xBB\x87";     // ệ
  const std::string four = "\xF0\x9F\x98\x80";  // 😀
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + std::string(kTruncationNotice)},
      {"ab" + two, 3, "ab" + std::string(kTruncationNotice)},  // straddles the cut: dropped whole
      {"ab" + two, 4, "ab" + two},                             // ends exactly at the cap
      {"abc" + two, 4, "abc" + std::string(kTruncationNotice)},
      {three + three, 4, three + std::string(kTruncationNotice)},
      {four + "x", 3, std::string(kTruncationNotice)},  // nothing fits before the cut
      {four + four, 7, four + std::string(kTruncationNotice)},
      {"a" + four, 4, "a" + std::string(kTruncationNotice)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::truncate_utf8(c.text, c.max), c.want)
        << "text of " << c.text.size() << " bytes, max " << c.max;
  }
}

TEST(TruncateUtf8, CapBoundaries) {
  const std::size_t cap = platform::text::kTextCap;
  std::string exact(cap, 'a');
  EXPECT_EQ(platform::text::truncate_utf8(exact, cap), exact);

  std::string over(cap + 1, 'a');
  EXPECT_EQ(platform::text::truncate_utf8(over, cap), std::string(cap, 'a') + std::string(kTruncationNotice));

  // A two-byte character at offsets cap-1 and cap: 199999 bytes of content remain.
  std::string straddle(cap - 1, 'a');
  straddle += "\xC3\xA9";
  straddle += "tail";
  auto cut = platform::text::truncate_utf8(straddle, cap);
  EXPECT_EQ(cut, std::string(cap - 1, 'a') + std::string(kTruncationNotice));
}

TEST(ExtensionRule, TakesTextAfterLastDot) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"report.pdf", "pdf"},
      {"REPORT.PDF", "PDF"},
      {"archive.tar.gz", "gz"},
      {"README", ""},
      {".notes", ""},
      {".notes.txt", "txt"},
      {"name.", ""},
      {"..txt", "txt"},
      {"..", ""},
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jan_fs::extension_of(c.name), c.want) << c.name;
}

TEST(ExtensionRule, ListedExtensionsAreExactlyNine) {
  for (const char* ext : {"pdf", "doc", "docx", "txt", "md", "csv", "json", "yaml", "yml"})
    EXPECT_TRUE(jan_fs::is_listed_extension(ext)) << ext;
  for (const char* ext : {"", "PDF", "markdown", "gz", "rtf", "xml", "htm", "jso", "txt "})
    EXPECT_FALSE(jan_fs::is_listed_extension(ext)) << ext;
}

std::vector<std::string> sorted_paths(std::vector<std::pair<std::string, std::string>> name_path) {
  std::vector<jan_fs::LocalFileInfo> files;
  for (auto& [n, p] : name_path) files.push_back({.name = n, .path = p, .size_bytes = 0, .extension = "txt"});
  jan_fs::sort_files(files);
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(f.path);
  return out;
}

TEST(SortFiles, LowerCaseKeyInByteOrderAndStable) {
  EXPECT_EQ(sorted_paths({{"b.txt", "b"}, {"A.txt", "A"}, {"a.md", "a"}}),
            (std::vector<std::string>{"a", "A", "b"}));
  // A non-ASCII character sorts after every ASCII one.
  EXPECT_EQ(sorted_paths({{"\xC4\x83n.txt", "an"}, {"zeta.txt", "zeta"}}),
            (std::vector<std::string>{"zeta", "an"}));
  // A key that is a prefix of another sorts first.
  EXPECT_EQ(sorted_paths({{"ab.txt.md", "long"}, {"ab.txt", "short"}}),
            (std::vector<std::string>{"short", "long"}));
  // Equal keys keep the walk order, whichever folder they came from.
  EXPECT_EQ(sorted_paths(
                {{"notes.txt", "sub/notes.txt"}, {"Notes.txt", "Notes.txt"}, {"NOTES.txt", "x/NOTES.txt"}}),
            (std::vector<std::string>{"sub/notes.txt", "Notes.txt", "x/NOTES.txt"}));
  // Unicode lower-casing, not ASCII only: "Ă" sorts with "ă".
  EXPECT_EQ(sorted_paths({{"\xC4\x83"
                           "b.txt",
                           "lower"},
                          {"\xC4\x82"
                           "a.txt",
                           "upper"}}),
            (std::vector<std::string>{"upper", "lower"}));
}

TEST(SortFiles, ToValueKeepsDeclaredKeyOrder) {
  jan_fs::LocalFileInfo f{
      .name = "a.txt", .path = "d/a.txt", .size_bytes = 5, .extension = "txt", .is_dir = false};
  EXPECT_EQ(platform::decode::encode(std::vector{f}).dump(),
            R"([{"name":"a.txt","path":"d/a.txt","size_bytes":5,"extension":"txt","is_dir":false}])");
}

// A document part with the usual namespace declaration around the given body.
std::string doc(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

TEST(DocxWalk, TextRunsTabsBreaksAndParagraphs) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<w:p><w:r><w:t>Hello</w:t><w:tab/><w:t>World</w:t></w:r></w:p>", "Hello\tWorld\n"},
      {"<w:p><w:r><w:t xml:space=\"preserve\">  A  </w:t></w:r></w:p>", "  A  \n"},
      {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>", "a\nb\n"},
      {"<w:p><w:r><w:t>x &amp; y &lt;&#65;&#x42;&gt;</w:t></w:r></w:p>", "x & y <AB>\n"},
      // Field instructions and deleted text sit outside w:t.
      {"<w:p><w:r><w:instrText>PAGE \\* "
       "MERGEFORMAT</w:instrText></w:r><w:del><w:r><w:delText>gone</w:delText></w:r>"
       "</w:del><w:r><w:t>kept</w:t></w:r></w:p>",
       "kept\n"},
      // Start tags of w:br / w:tab and a self-closing w:p change nothing.
      {"<w:p><w:r><w:br></w:br><w:tab></w:tab><w:t>a</w:t></w:r></w:p><w:p/>", "a\n"},
      // A self-closing w:t does not open a run; CDATA and comments are not text runs.
      {"<w:p><w:t/>outside<w:t><![CDATA[cdata]]><!-- c -->in</w:t></w:p>", "in\n"},
      // Elements are matched with their prefix as written.
      {"<w:p><t>no</t><x:t xmlns:x=\"urn:x\">no</x:t><w:t>yes</w:t></w:p>", "yes\n"},
      {"<w:p></w:p><w:p></w:p>", "\n\n"},
  };
  for (const auto& c : cases) {
    auto got = jan_fs::docx_runs_text(doc(c.body));
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST(DocxWalk, ReaderErrors) {
  const std::vector<std::string> bad = {
      doc("<w:p><w:t>a</w:p></w:t>"),  // end tag that does not match
      doc("</w:p>"),                   // end tag without a start tag
      "<w:document><w:body>",          // cut short
      "</w:p>",                        // only an end tag
  };
  for (const auto& xml : bad) {
    auto got = jan_fs::docx_runs_text(xml);
    ASSERT_FALSE(got.has_value()) << xml;
    EXPECT_FALSE(got.error().empty());
  }
}

// Text that cannot be decoded is dropped, the piece between two tags as a whole, and the
// walk goes on; only the structure of the document makes a reader error.
TEST(DocxWalk, UndecodableTextIsDroppedNotAnError) {
  struct Case {
    std::string what;
    std::string body;
    std::string want;
  };
  const std::string next = "<w:p><w:t>next</w:t></w:p>";
  const std::vector<Case> cases = {
      {"undeclared entity", "<w:p><w:t>a &nbsp; b</w:t></w:p>" + next, "\nnext\n"},
      {"bare ampersand", "<w:p><w:t>AT&T</w:t><w:t>ok</w:t></w:p>", "ok\n"},
      {"reference to NUL", "<w:p><w:t>x&#0;</w:t><w:t>&#65;&#x42;</w:t></w:p>", "AB\n"},
      {"reference to a surrogate", "<w:p><w:t>&#xD800;</w:t></w:p>" + next, "\nnext\n"},
      {"reference beyond Unicode", "<w:p><w:t>&#x110000;</w:t></w:p>" + next, "\nnext\n"},
      {"upper-case X", "<w:p><w:t>&#X41;</w:t></w:p>" + next, "\nnext\n"},
      {"Latin-1 byte in a run", "<w:p><w:t>caf\xE9</w:t></w:p>" + next, "\nnext\n"},
      {"control character", "<w:p><w:t>a\x01z</w:t></w:p>" + next, "\nnext\n"},
      // Only the piece with the fault goes; a comment splits a run into two pieces.
      {"piece after a comment", "<w:p><w:t>kept<!-- c -->&bad;</w:t></w:p>", "kept\n"},
      // Bytes that are not UTF-8 inside markup do not end the walk either.
      {"bad bytes in an attribute and a comment",
       "<w:p w:rsidR=\"caf\xE9\"><!-- \xFF --><w:t>fine</w:t></w:p>", "fine\n"},
      {"quotes and brackets in markup", "<w:p w:a=\"1>2\" w:b='[x]'><w:t>q &amp; a</w:t></w:p>", "q & a\n"},
  };
  for (const auto& c : cases) {
    auto got = jan_fs::docx_runs_text(doc(c.body));
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // A document declared in another encoding is decoded by the reader, not dropped.
  auto latin1 = jan_fs::docx_runs_text(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><w:document xmlns:w=\"urn:w\"><w:p><w:t>caf\xE9</w:t>"
      "</w:p></w:document>");
  ASSERT_TRUE(latin1.has_value()) << latin1.error();
  EXPECT_EQ(*latin1, "caf\xC3\xA9\n");
  // An internal subset with a comment holding "]" and ">" is skipped whole.
  auto subset = jan_fs::docx_runs_text(
      "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY e \"EE\"> <!-- ] > -->]>"
      "<w:document xmlns:w=\"urn:w\"><w:p><w:t>a &e; b</w:t><w:t>k</w:t></w:p></w:document>");
  ASSERT_TRUE(subset.has_value()) << subset.error();
  EXPECT_EQ(*subset, "k\n");
}

// Without any markup there is no text run, and nothing for the reader to fault.
TEST(DocxWalk, PartWithoutMarkupHasNoText) {
  for (const std::string xml : {"", "  \n", "not xml at all", "<?xml version=\"1.0\"?>\n"}) {
    auto got = jan_fs::docx_runs_text(xml);
    ASSERT_TRUE(got.has_value()) << xml << ": " << got.error();
    EXPECT_EQ(*got, "") << xml;
  }
}

TEST(DocxWalk, ExternalEntitiesAreNotFetched) {
  // The file that the entity names exists; its content must never show up.
  auto secret = testing_support::make_dir("entity") / "secret.txt";
  testing_support::write_file(secret, "SECRET");
  const std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY ext SYSTEM \"file://" + secret.string() +
      "\">]>"
      "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:t>a&ext;b</w:t></w:p></w:body></w:document>";
  auto got = jan_fs::docx_runs_text(xml);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The reference does not resolve, so its piece of text is dropped with it.
  EXPECT_EQ(*got, "\n");
}

TEST(DocxWalk, EntityExpansionStaysBounded) {
  // The "billion laughs": libxml2 refuses the amplification instead of expanding it.
  std::string dtd = "<!DOCTYPE w:document [<!ENTITY a0 \"ha\">";
  for (int i = 1; i <= 10; ++i) {
    dtd += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) dtd += "&a" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  const std::string xml =
      "<?xml version=\"1.0\"?>" + dtd +
      "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:t>&a10;</w:t></w:p></w:body></w:document>";
  auto got = jan_fs::docx_runs_text(xml);
  if (got) {
    EXPECT_LT(got->size(), 1000u);
  } else {
    EXPECT_FALSE(got.error().empty());
  }
}

TEST(CleanLines, TrimsAndFoldsEmptyLines) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"one", "one"},
      {"  a  \n", "a"},
      {"a\n\n\n\nb\n", "a\n\nb"},
      {"\n\n\na\n\n\n", "a"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\n \t \nb", "a\n\nb"},
      {"a\xE2\x80\x83\n\xC2\xA0"
       "b",
       "a\nb"},  // Unicode white space (em space, no-break space)
      {"Hello\tWorld\n", "Hello\tWorld"},
      {" \n\t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jan_fs::clean_lines(c.in), c.want) << c.in;
}

}  // namespace
