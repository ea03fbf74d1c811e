// Word documents built with libzip: the walk, the clean-up, the cap and every failure of
// the archive and the XML.
#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <string>
#include <vector>

#include "integration/jan_fs/doc_fixtures.hpp"
#include "integration/jan_fs/unprivileged.hpp"
#include "jan_fs/docx_text.hpp"
#include "jan_fs/read_file.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using jan_fs_fixtures::document_xml;
using jan_fs_fixtures::paragraphs;
using jan_fs_fixtures::write_docx;
using jan_fs_fixtures::write_raw_zip;
using jan_fs_fixtures::write_zip;

// Writes the body as a document and reads it through jan_read_file, so the choice of reader by
// extension is covered too; tests that call extract_docx_text go past that choice. The folder name
// comes from a hash of the body, which keeps table cases with different bodies apart.
std::expected<std::string, std::string> read_docx_body(const std::string& body,
                                                       const std::string& name = "a.docx") {
  auto p = make_dir("docx-" + std::to_string(std::hash<std::string>{}(body))) / name;
  write_docx(p, body);
  return jan_fs::jan_read_file(p.string());
}

// Each row gives a body and the whole text expected after clean-up, so stray blanks or line breaks
// fail the comparison as well.
TEST(DocxText, DocumentTable) {
  struct Case {
    std::string what;
    std::string body;
    std::string want;
  };
  // An empty paragraph with an opening and a closing tag, unlike the self-closing <w:p/>. The
  // table shows that they differ: three of these between two texts leave one blank line, while
  // three self-closing ones leave none.
  const std::string empty_p = "<w:p><w:pPr/></w:p>";
  // The undecodable row holds two kinds of bad run: &nbsp; is not an entity that XML predefines,
  // and \xE9 on its own is not valid UTF-8. Both runs vanish without an error and the good
  // paragraph after them stays. In the field row, the instruction and the deleted text are dropped
  // because they sit in elements other than w:t.
  const std::vector<Case> cases = {
      {"tab between runs", "<w:p><w:r><w:t>Hello</w:t><w:tab/><w:t>World</w:t></w:r></w:p>", "Hello\tWorld"},
      {"run with blanks", "<w:p><w:r><w:t xml:space=\"preserve\">  A  </w:t></w:r></w:p>", "A"},
      {"three empty paragraphs between two",
       paragraphs({"one"}) + empty_p + empty_p + empty_p + paragraphs({"two"}), "one\n\ntwo"},
      {"self-closing empty paragraphs", paragraphs({"one"}) + "<w:p/><w:p/><w:p/>" + paragraphs({"two"}),
       "one\ntwo"},
      {"empty paragraphs at both ends", empty_p + empty_p + paragraphs({"mid"}) + empty_p + empty_p, "mid"},
      {"ampersand", paragraphs({"Tom &amp; Jerry"}), "Tom & Jerry"},
      {"line break", "<w:p><w:r><w:t>up</w:t><w:br/><w:t>down</w:t></w:r></w:p>", "up\ndown"},
      {"field instruction and deleted text",
       "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> TOC \\o </w:instrText></w:r>"
       "<w:del "
       "w:id=\"1\"><w:r><w:delText>removed</w:delText></w:r></w:del><w:r><w:t>visible</w:t></w:r></w:p>",
       "visible"},
      {"text run that cannot be decoded", paragraphs({"a &nbsp; b", "caf\xE9", "kept"}), "kept"},
      {"Vietnamese text", paragraphs({"Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"}),
       "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"},
  };
  for (const auto& c : cases) {
    auto got = read_docx_body(c.body);
    // The error text on the right is evaluated just when the assertion fails, so calling error()
    // here is valid. An assertion also ends the test, which protects the dereference below.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// The content is a ZIP archive under an upper-case .DOC name. The expected text shows that the
// extension is matched without regard to case and that .doc shares the reader with .docx.
TEST(DocxText, DocExtensionGoesToTheWordReader) {
  auto got = read_docx_body(paragraphs({"zip inside"}), "legacy-name.DOC");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "zip inside");
}

// Blanks, a tab and an empty paragraph leave nothing after clean-up, and that is reported as an
// error and not as an empty text.
TEST(DocxText, OnlyWhiteSpaceCannotBeRead) {
  auto got = read_docx_body(paragraphs({"   ", "\t"}) + "<w:p/>");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Không thể đọc nội dung từ DOCX này");
}

// The 6000 paragraphs hold about 257,000 bytes of text, and the test relies on this being more
// than the cap. If the cap is raised past that, the loop count must grow with it.
TEST(DocxText, LongerThanTheCap) {
  std::vector<std::string> texts;
  for (int i = 0; i < 6000; ++i)
    texts.push_back("Paragraph number " + std::to_string(i) + " of the long document.");
  auto got = read_docx_body(paragraphs(texts));
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->ends_with(platform::text::kTruncationNotice));
  // The notice is added after the cut, so the limit is the cap plus the notice. The comparison is
  // <= because the cut may fall short of the cap.
  EXPECT_LE(got->size(), platform::text::kTextCap + platform::text::kTruncationNotice.size());
  // The start must survive the cut, with one line break between paragraphs.
  EXPECT_TRUE(got->starts_with("Paragraph number 0 of the long document.\nParagraph number 1 "));
}

// Entry names are compared exactly. An archive with other Word parts, or with the right name in
// another case, gives the same "not found" error.
TEST(DocxText, DocumentPartMissingOrOnlyInAnotherCase) {
  auto dir = make_dir("nopart");
  write_zip(dir / "none.docx", {{"[Content_Types].xml", "<Types/>"}, {"word/styles.xml", "<w:styles/>"}});
  write_zip(dir / "case.docx", {{"Word/Document.xml", document_xml(paragraphs({"hidden"}))},
                                {"word/document.XML", document_xml(paragraphs({"hidden"}))}});
  for (const char* n : {"none.docx", "case.docx"}) {
    auto got = jan_fs::extract_docx_text((dir / n).string());
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error(), "Không tìm thấy word/document.xml trong DOCX") << n;
  }
}

TEST(DocxText, FirstDocumentPartWins) {
  auto p = make_dir("twice") / "twice.docx";
  // libzip refuses two entries of one name, so the second is renamed in the bytes.
  write_zip(p, {{"word/document.xml", document_xml(paragraphs({"first"})), true},
                {"word/documenX.xml", document_xml(paragraphs({"second"})), true}});
  std::string bytes = read_file(p);
  for (std::size_t at; (at = bytes.find("word/documenX.xml")) != std::string::npos;) bytes[at + 11] = 't';
  write_file(p, bytes);
  auto got = jan_fs::extract_docx_text(p.string());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "first");
}

TEST(DocxText, NotAZipArchive) {
  auto dir = make_dir("notzip");
  // The start of a legacy binary Word file (an OLE compound document).
  std::string ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  // Growing the string keeps the eight signature bytes and fills the rest with zeros, so the file
  // is longer than a bare signature but holds no ZIP structure.
  ole.resize(2048, '\0');
  write_file(dir / "old.doc", ole);
  write_file(dir / "empty.docx", "");
  write_file(dir / "text.docx", "just some text");
  // A legacy Word file, an empty file and plain text all end in the same message, whatever the
  // extension.
  for (const char* n : {"old.doc", "empty.docx", "text.docx"}) {
    auto got = jan_fs::jan_read_file((dir / n).string());
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error(), "Không phải DOCX hợp lệ: Not a zip archive") << n;
  }
  // A folder whose name looks like a document. Just the prefix is checked for it, as the reason
  // after the prefix is not fixed by this test.
  make_dir("notzip/folder.docx");
  auto got = jan_fs::jan_read_file((dir / "folder.docx").string());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Không phải DOCX hợp lệ: ")) << got.error();
}

// The expected text has no "not a valid DOCX" prefix, unlike the cases above: failing to open the
// file says nothing about its format. Mode none does not stop a root user, so the read goes
// through run_unprivileged.
TEST(DocxText, UnreadableFileGivesTheSystemReasonAlone) {
  auto dir = make_dir("closed");
  write_docx(dir / "c.docx", paragraphs({"x"}));
  fs::permissions(dir / "c.docx", fs::perms::none);
  auto got = jan_fs_fixtures::run_unprivileged(dir, [&] {
    auto text = jan_fs::jan_read_file((dir / "c.docx").string());
    // Text and error are folded into one string. The "read: " prefix keeps an unexpected success
    // from looking like the expected error.
    return text ? "read: " + *text : text.error();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "Permission denied (os error 13)");
}

// Only the document part is opened: an entry the archive reader cannot open (a compression
// method it lacks, encryption without the password) elsewhere in the archive does not make
// the document unreadable; the same fault in the document part is the whole error text.
TEST(DocxText, OnlyTheDocumentPartIsOpened) {
  using jan_fs_fixtures::marked_entry;
  // Asks whether this build of libzip can encrypt, since the two encrypted cases need that to
  // write their archives.
  const bool aes = zip_encryption_method_supported(ZIP_EM_AES_256, 1);
  const std::string xml = document_xml(paragraphs({"text"}));
  const std::uint16_t kUnknownMethod = 97;  // WavPack
  auto dir = make_dir("unopenable");
  // One row writes its archive, then states the outcome: with ok set, expected is the document's
  // text, otherwise the error. The writers capture local values by reference, so the table must
  // not outlive this test.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::string expected;  // the text, or the error
    bool ok;
  } cases[] = {
      {"method-before.docx",
       [&](const fs::path& p) {
         // The entry that cannot be opened comes first, so a reader that opened entries on its way
         // to the document part would fail on it.
         write_raw_zip(p, {marked_entry("media/sound.wv", "not really", kUnknownMethod),
                           marked_entry("word/document.xml", xml, 0)});
       },
       "text", true},
      {"encrypted-before.docx",
       [&](const fs::path& p) {
         // The two flags are store and encrypt, in that order: this entry is compressed and
         // encrypted, the document part is neither stored nor encrypted.
         write_zip(p, {{"customXml/item1.xml", "<x/>", false, true}, {"word/document.xml", xml}});
       },
       "text", true},
      {"method-part.docx",
       [&](const fs::path& p) {
         // The XML itself is intact and uncompressed; the method number alone makes the part
         // unreadable.
         write_raw_zip(p, {marked_entry("[Content_Types].xml", "<Types/>", 0),
                           marked_entry("word/document.xml", xml, kUnknownMethod)});
       },
       "Compression method not supported", false},
      {"encrypted-part.docx",
       [&](const fs::path& p) {
         write_zip(p, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml, false, true}});
       },
       "No password provided", false},
  };
  for (const auto& c : cases) {
    // The encrypted rows are told apart by the start of their file names, so a new row that needs
    // AES must begin with the same word.
    if (!aes && std::string_view(c.name).starts_with("encrypted")) continue;
    c.write(dir / c.name);
    auto got = jan_fs::extract_docx_text((dir / c.name).string());
    // Compares the kind of result first, and picks the matching side for the message, because
    // reading the wrong side of an expected is not allowed.
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected) << c.name;
  }
}

// The part is stored uncompressed, so its text can be found in the archive's bytes. Changing one
// letter keeps the length and the XML valid, which leaves the checksum as the sole thing that can
// fail.
TEST(DocxText, DamagedDocumentPartFailsTheIntegrityCheck) {
  auto p = make_dir("crc") / "crc.docx";
  write_zip(p, {{"word/document.xml", document_xml(paragraphs({"ORIGINAL-CONTENT"})), true}});
  std::string bytes = read_file(p);
  auto at = bytes.find("ORIGINAL-CONTENT");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  write_file(p, bytes);
  auto got = jan_fs::extract_docx_text(p.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "CRC error");
}

// The first part closes w:r while w:t is still open; the second closes w:document while w:body is
// open. Just the prefix is compared, since the rest is the parser's own wording.
TEST(DocxText, MalformedXmlIsAReaderError) {
  auto dir = make_dir("badxml");
  const std::vector<std::string> parts = {
      document_xml("<w:p><w:r><w:t>open</w:r></w:p>"),
      "<w:document><w:body></w:document>",
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto p = dir / ("bad" + std::to_string(i) + ".docx");
    write_zip(p, {{"word/document.xml", parts[i]}});
    auto got = jan_fs::extract_docx_text(p.string());
    ASSERT_FALSE(got.has_value()) << i;
    EXPECT_TRUE(got.error().starts_with("Lỗi parse XML DOCX: ")) << got.error();
  }
}

// A part of zero bytes is not a parse error: it ends in the same message as a document with
// nothing but white space.
TEST(DocxText, EmptyDocumentPartHasNothingToRead) {
  auto p = make_dir("emptypart") / "empty.docx";
  write_zip(p, {{"word/document.xml", ""}});
  auto got = jan_fs::extract_docx_text(p.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Không thể đọc nội dung từ DOCX này");
}

TEST(DocxText, ZipBombEndsInAnError) {
  // A few kilobytes that expand to megabytes; the bound is lowered so the test stays light.
  std::string huge =
      document_xml("<w:p><w:r><w:t>" + std::string(8 * 1024 * 1024, 'a') + "</w:t></w:r></w:p>");
  auto p = make_dir("bomb") / "bomb.docx";
  write_zip(p, {{"word/document.xml", huge}});
  // Eight MiB of one letter shrink to well under 64 KiB, which confirms that the archive is small
  // before its expansion is tested.
  EXPECT_LT(fs::file_size(p), 64u * 1024);
  // The bound of 1024 * 1024 bytes is the 1048576 in the message. The second read uses the same
  // archive with 16 MiB, above the 8 MiB of text, so the bound alone decides between error and
  // text.
  auto got = jan_fs::extract_docx_text(p.string(), 1024 * 1024);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "word/document.xml is larger than 1048576 bytes when decompressed");

  // Under the bound the same kind of document reads (and is cut to the cap).
  auto fine = jan_fs::extract_docx_text(p.string(), 16 * 1024 * 1024);
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_TRUE(fine->ends_with(platform::text::kTruncationNotice));
}

// The same text is packed with each method and must come back identical. Deflate and store go
// through libzip, xz and zstd through the raw writer.
TEST(DocxText, EveryCompressionMethodOfTheDocumentPart) {
  auto dir = make_dir("methods");
  const std::string xml = document_xml(paragraphs({"packed text"}));
  const std::string types = "<Types/>";
  write_zip(dir / "deflate.docx", {{"[Content_Types].xml", types}, {"word/document.xml", xml}});
  write_zip(dir / "store.docx", {{"[Content_Types].xml", types, true}, {"word/document.xml", xml, true}});
  // xz and zstd before the part too: opening those entries must not fail either.
  write_raw_zip(dir / "xz.docx", {jan_fs_fixtures::xz_entry("[Content_Types].xml", types),
                                  jan_fs_fixtures::xz_entry("word/document.xml", xml)});
  write_raw_zip(dir / "zstd.docx", {jan_fs_fixtures::zstd_entry("[Content_Types].xml", types),
                                    jan_fs_fixtures::zstd_entry("word/document.xml", xml)});
  std::vector<std::string> names = {"deflate.docx", "store.docx", "xz.docx", "zstd.docx"};
  // bzip2 is an optional part of libzip, so its file is written, and its name added to the list,
  // just when this build can compress with it.
  if (zip_compression_method_supported(ZIP_CM_BZIP2, 1)) {
    zip_t* za = zip_open((dir / "bzip2.docx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    ASSERT_NE(za, nullptr);
    // The source borrows the bytes of xml, which must stay alive until zip_close has read them.
    auto idx = zip_file_add(za, "word/document.xml", zip_source_buffer(za, xml.data(), xml.size(), 0), 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_BZIP2, 0);
    ASSERT_EQ(zip_close(za), 0);
    names.push_back("bzip2.docx");
  }
  for (const auto& n : names) {
    auto got = jan_fs::extract_docx_text((dir / n).string());
    ASSERT_TRUE(got.has_value()) << n << ": " << got.error();
    EXPECT_EQ(*got, "packed text") << n;
  }
}

// Runs the same damage over both codecs. Every variant starts as a copy of a good entry, so it
// differs from it in one respect.
TEST(DocxText, DamagedXzAndZstdParts) {
  auto dir = make_dir("bad-methods");
  const std::string xml = document_xml(paragraphs({"packed text"}));
  for (bool xz : {true, false}) {
    auto good = xz ? jan_fs_fixtures::xz_entry("word/document.xml", xml)
                   : jan_fs_fixtures::zstd_entry("word/document.xml", xml);
    auto wrong_crc = good;
    // Flipping the lowest bit leaves the data itself decodable, so the failure comes from the
    // checksum comparison and not from the decoder.
    wrong_crc.crc ^= 1;
    auto cut = good;
    // The raw writer takes the compressed size from this string, so the headers agree with the
    // shortened data and the archive remains well formed; the stream inside simply ends too early.
    cut.compressed.resize(cut.compressed.size() / 2);
    auto garbage = good;
    // These 64 letters start with neither codec's signature, while the size and CRC still describe
    // the good text.
    garbage.compressed = std::string(64, 'z');
    struct Case {
      std::string name;
      jan_fs_fixtures::RawEntry entry;
      std::string want;
    };
    const std::vector<Case> cases = {
        {"crc", wrong_crc, "CRC error"},
        {"cut", cut, "Compressed data invalid"},
        {"garbage", garbage, "Compressed data invalid"},
    };
    for (const auto& c : cases) {
      // The codec is part of the file name, so the second pass does not overwrite files of the
      // first.
      auto p = dir / ((xz ? "xz-" : "zstd-") + c.name + ".docx");
      write_raw_zip(p, {c.entry});
      auto got = jan_fs::extract_docx_text(p.string());
      ASSERT_FALSE(got.has_value()) << p;
      EXPECT_EQ(got.error(), c.want) << p;
    }
    // A small archive whose part expands beyond the bound.
    auto big = xz ? jan_fs_fixtures::xz_entry("word/document.xml", document_xml(std::string(4 << 20, 'a')))
                  : jan_fs_fixtures::zstd_entry("word/document.xml", document_xml(std::string(4 << 20, 'a')));
    auto p = dir / (xz ? "xz-bomb.docx" : "zstd-bomb.docx");
    write_raw_zip(p, {big});
    // The part holds 4 << 20 = 4194304 letters against a bound of 1 << 20 = 1048576. The letters
    // stand directly in the body without a run, as the size is all that matters here.
    auto got = jan_fs::extract_docx_text(p.string(), 1 << 20);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "word/document.xml is larger than 1048576 bytes when decompressed") << p;
  }
}

// Goes through jan_read_file, which is given no bound, so the default applies. The letters alone
// are one more than the default and the wrapper adds to that, so the part is over the limit. The
// number in the message is 128 MiB and must change together with the constant.
TEST(DocxText, ZipBombAtTheDefaultBound) {
  auto p = make_dir("bomb-default") / "bomb.docx";
  jan_fs_fixtures::write_docx_bomb(p, jan_fs::kMaxDocumentPartBytes + 1);
  // A run of one letter deflates about a thousandfold, which brings the 128 MiB down to far less
  // than this limit.
  EXPECT_LT(fs::file_size(p), 1024u * 1024);
  auto got = jan_fs::jan_read_file(p.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "word/document.xml is larger than 134217728 bytes when decompressed");
}

}  // namespace
