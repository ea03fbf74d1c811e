// PDF text through the real helper process, and the mapping of a helper that crashes,
// hangs, runs out of memory or reports an error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "integration/jan_fs/doc_fixtures.hpp"
#include "jan_fs/pdf_text.hpp"
#include "jan_fs/read_file.hpp"
#include "lib/cmd_jan_fs.hpp"
#include "platform/paths.hpp"
#include "support/sanitizers.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;
using jan_fs_fixtures::write_pdf;

const fs::path kHelper = QUORBIN_PDF_HELPER_PATH;
const fs::path kFixtures = QUORBIN_JAN_FS_FIXTURES;
const std::string kPanic = "PDF parse panic — file có thể bị hỏng hoặc mã hóa không hỗ trợ";
const std::string kNoText = "PDF này không có text (có thể là PDF scan/ảnh, cần OCR)";

// Runs the real helper. Tests that need a misbehaving one call extract_pdf_text themselves with
// the path of a script.
std::expected<std::string, std::string> extract(const fs::path& pdf, jan_fs::PdfLimits limits = {}) {
  return jan_fs::extract_pdf_text(pdf.string(), kHelper, limits);
}

TEST(PdfText, TextOfEveryPageTrimmed) {
  auto p = make_dir("pdf") / "two.pdf";
  write_pdf(p, {"Hello PDF world\nSecond line", "Page two (with parens)"});
  auto got = extract(p);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_NE(got->find("Hello PDF world"), std::string::npos) << *got;
  EXPECT_NE(got->find("Second line"), std::string::npos) << *got;
  EXPECT_NE(got->find("Page two (with parens)"), std::string::npos) << *got;
  // Pages must come out in document order, whatever separates them.
  EXPECT_LT(got->find("Second line"), got->find("Page two"));
  // 'H' opens the first page and ')' closes the last one, so a line feed or page break left at
  // either end would fail here.
  EXPECT_EQ(got->front(), 'H');
  EXPECT_EQ(got->back(), ')');
}

TEST(PdfText, NoTextOrOnlyWhiteSpaceAsksForOcr) {
  auto dir = make_dir("ocr");
  // Pages holding just blanks and a document without pages look the same to the user: after
  // trimming nothing is left, and that is an error, not an empty success.
  write_pdf(dir / "blank.pdf", {"   ", "\t"});
  write_pdf(dir / "nopages.pdf", {});
  for (const char* n : {"blank.pdf", "nopages.pdf"}) {
    auto got = extract(dir / n);
    ASSERT_FALSE(got.has_value()) << n << ": " << *got;
    EXPECT_EQ(got.error(), kNoText) << n;
  }
}

TEST(PdfText, DamagedFileIsAReportedError) {
  auto dir = make_dir("damaged");
  write_file(dir / "garbage.pdf", "%PDF-1.4\n1 0 obj garbage <<< >>\nxref broken\n");
  write_file(dir / "png.pdf", "\x89PNG\r\n\x1a\n not a pdf at all");
  // The first 40 bytes of a well-formed document: the header is right, but whatever follows, the
  // end of the file included, is gone.
  std::string cut = jan_fs_fixtures::make_pdf({"cut short"});
  write_file(dir / "truncated.pdf", cut.substr(0, 40));
  for (const char* n : {"garbage.pdf", "png.pdf", "truncated.pdf"}) {
    auto got = extract(dir / n);
    ASSERT_FALSE(got.has_value()) << n << ": " << *got;
    EXPECT_TRUE(got.error().starts_with("Lỗi parse PDF: ")) << got.error();
    // The prefix alone is not enough, some reason must follow it; the next check keeps that reason
    // from opening with a second "error".
    EXPECT_GT(got.error().size(), std::string("Lỗi parse PDF: ").size()) << n;
    EXPECT_FALSE(got.error().starts_with("Lỗi parse PDF: error")) << got.error();
  }
}

TEST(PdfText, EncryptedDocuments) {
  auto locked = extract(kFixtures / "encrypted-user-password.pdf");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "Lỗi parse PDF: the document is encrypted and needs a password");

  // Encrypted with an owner password only: it opens without one.
  auto open = extract(kFixtures / "encrypted-owner-password.pdf");
  ASSERT_TRUE(open.has_value()) << open.error();
  EXPECT_EQ(*open, "Secret quarterly numbers");
}

TEST(PdfText, LongDocumentIsCutWithTheNotice) {
  std::vector<std::string> pages;
  std::string page;
  // A line is 52 bytes with a one-digit number and 53 with two, so a page has 10 * 52 + 35 * 53 =
  // 2,375 bytes and the 120 pages about 285,000. That total must stay above kTextCap, or no notice
  // would be added.
  for (int line = 0; line < 45; ++line)
    page += "The quick brown fox jumps over the lazy dog, line " + std::to_string(line) + "\n";
  for (int i = 0; i < 120; ++i) pages.push_back(page);
  auto p = make_dir("long") / "long.pdf";
  write_pdf(p, pages);
  auto got = extract(p);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->ends_with(platform::text::kTruncationNotice));
  EXPECT_LE(got->size(), platform::text::kTextCap + platform::text::kTruncationNotice.size());
  // A UTF-8 character has at most four bytes, so a cut that steps back to a character boundary
  // gives up three at most. A result much shorter than the cap would mean that text was lost.
  EXPECT_GT(got->size(), platform::text::kTextCap - 4);
  EXPECT_TRUE(got->starts_with("The quick brown fox"));
}

TEST(PdfText, MemoryLimitEndsAsTheFaultText) {
  if (kAddressSanitizer) GTEST_SKIP() << "the helper sets no address-space limit under AddressSanitizer";
  auto p = make_dir("mem") / "doc.pdf";
  write_pdf(p, {"needs memory"});
  jan_fs::PdfLimits tiny;
  // One megabyte is too little for the helper to do its work. The user sees the same text as for a
  // crash, not a message about memory.
  tiny.memory_mb = 1;
  auto got = extract(p, tiny);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kPanic);
}

// Stand-ins for a helper that breaks down in the ways a hostile file could make it.
TEST(PdfText, HelperFaultsAreContained) {
  auto dir = make_dir("faults");
  auto pdf = dir / "any.pdf";
  write_pdf(pdf, {"x"});
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  };
  // A signal or the exit status 70 is a fault, even when text was printed before it, so partial
  // output is never taken for the document. Status 2 with a message on stderr is a proper report
  // and is passed on behind the prefix. Status 0 takes stdout, trimmed, and becomes kNoText if
  // nothing remains. The quoting in "reported" is the shell's way to put an apostrophe inside
  // single quotes.
  const std::vector<Case> cases = {
      {"segv", "#!/bin/sh\nkill -SEGV $$\n", kPanic},
      {"abort", "#!/bin/sh\necho partial; kill -ABRT $$\n", kPanic},
      {"odd-exit", "#!/bin/sh\necho 'some text'\nexit 70\n", kPanic},
      {"reported", "#!/bin/sh\necho 'Couldn'\\''t find trailer dictionary' >&2\nexit 2\n",
       "Lỗi parse PDF: Couldn't find trailer dictionary"},
      {"blank", "#!/bin/sh\nprintf ' \\n\\t '\n", kNoText},
      {"untrimmed", "#!/bin/sh\nprintf '\\n  text  \\n'\n", "text"},
  };
  for (const auto& c : cases) {
    write_script(dir / c.name, c.script);
    auto got = jan_fs::extract_pdf_text(pdf.string(), dir / c.name, {});
    // "text" marks the one case that succeeds; in the others `want` is the error text.
    if (c.want == "text") {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, "text");
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error(), c.want) << c.name;
    }
  }
}

TEST(PdfText, HungHelperIsKilledAtTheTimeLimit) {
  auto dir = make_dir("hang");
  auto pdf = dir / "any.pdf";
  write_pdf(pdf, {"x"});
  auto pid_file = dir / "pid";
  // The shell writes its own pid and then becomes `sleep` through exec, which keeps that pid.
  // Without exec the sleep would be a child process, and the pid on file would say nothing about
  // it.
  write_script(dir / "hang", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  jan_fs::PdfLimits quick;
  // Far below the 60 seconds of the sleep, so the call can end this early just by giving up on the
  // helper.
  quick.wall_time = 300ms;
  auto got = jan_fs::extract_pdf_text(pdf.string(), dir / "hang", quick);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kPanic);
  // The helper does not outlive the call.
  pid_t pid = std::stoi(read_file(pid_file));
  // Signal 0 delivers nothing and merely asks whether the pid exists. A killed child that has not
  // been reaped still exists, so this passes once the helper is both dead and waited for.
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 5s));
}

TEST(PdfText, HelperArgumentsKeepThePathWhole) {
  auto dir = make_dir("args");
  // A name that begins with a dash could be read as an option. The `--` in front of the path ends
  // the options, and the blank in the name shows that the path stays one argument.
  auto pdf = dir / "-leading dash.pdf";
  write_pdf(pdf, {"x"});
  auto args = dir / "args.txt";
  write_script(dir / "record",
               "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args.string() + "'\necho ok\n");
  auto got = jan_fs::extract_pdf_text(pdf.string(), dir / "record", {});
  ASSERT_TRUE(got.has_value()) << got.error();
  // The limits passed are `{}`, so 1024 and 120 are the defaults of PdfLimits; changing those
  // defaults changes this line too.
  EXPECT_EQ(read_file(args), "--max-memory-mb\n1024\n--max-cpu-seconds\n120\n--\n" + pdf.string() + "\n");
}

TEST(PdfText, MissingHelperIsReported) {
  auto p = make_dir("nohelper") / "a.pdf";
  write_pdf(p, {"x"});
  auto got = jan_fs::extract_pdf_text(p.string(), "/nonexistent/quorbin-pdf-text", {});
  ASSERT_FALSE(got.has_value());
  // The path of the helper is part of the message. The system's own reason after it is not pinned
  // down.
  EXPECT_TRUE(got.error().starts_with("Lỗi parse PDF: cannot start /nonexistent/quorbin-pdf-text: "))
      << got.error();
}

TEST(PdfText, HelperIsFoundBesideTheExecutableUnlessNamed) {
  ::unsetenv(jan_fs::kPdfHelperEnv);
  // With the variable unset the helper is looked for in the folder of the running executable, here
  // the test binary.
  auto beside = jan_fs::pdf_helper_path();
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(*beside, platform::paths::current_exe()->parent_path() / "quorbin-pdf-text");

  ::setenv(jan_fs::kPdfHelperEnv, "/opt/x/helper", 1);
  EXPECT_EQ(*jan_fs::pdf_helper_path(), fs::path("/opt/x/helper"));
  ::setenv(jan_fs::kPdfHelperEnv, "", 1);
  // A variable that is set but empty counts as unset, so the path falls back to the one beside the
  // executable.
  EXPECT_EQ(*jan_fs::pdf_helper_path(), *beside);
}

TEST(PdfText, ReadFileCommandRunsTheHelper) {
  ::setenv(jan_fs::kPdfHelperEnv, kHelper.c_str(), 1);
  // The command takes no helper path, so the environment variable set above names it. The
  // upper-case extension must still lead to the PDF reader, and the blanks around the body are
  // trimmed as in a direct call.
  auto p = make_dir("cmdpdf") / "Report.PDF";
  write_pdf(p, {"  Report body  "});
  shell::Invocation inv;
  inv.command = "jan_read_file";
  inv.payload.json = {{"filePath", p.string()}};
  auto got = quorbin_lib::cmd_jan_read_file(inv);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, platform::Value("Report body"));
}

}  // namespace

namespace {

TEST(PdfText, SpecialFilesAreRefusedByTheHelper) {
  auto dir = make_dir("pdf-special");
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. The
  // link to /dev/zero would instead feed the helper without end.
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.pdf");
  for (const char* n : {"pipe.pdf", "zero.pdf"}) {
    // The link is judged by what it points to: /dev/zero is a character device, so "zero.pdf" is
    // refused just like the pipe.
    auto got = extract(dir / n);
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error(), "Lỗi parse PDF: not a regular file") << n;
  }
}

}  // namespace
