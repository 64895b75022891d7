// Tests of document conversion.
#include "convert.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <sstream>

#include "base/subprocess.h"
#include "harness.h"
#include "tests/support/socket_support.h"

using namespace vocald::test;

namespace {

constexpr const char* kMarkdown =
    "# The Lighthouse\n\nThe lighthouse keeper climbed the stairs every evening.\n\n"
    "## Second chapter\n\nShips passed safely through the narrow strait.\n";

// A PDF file of these objects, numbered from 1; the first is the catalogue.
std::string pdfOf(const std::vector<std::string>& objs) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Helvetica lines from the top of a letter page down.
std::string textLines(const std::vector<std::string>& lines, int size, int top) {
  std::string content;
  for (size_t i = 0; i < lines.size(); ++i)
    content += "BT /F1 " + std::to_string(size) + " Tf 72 " + std::to_string(top - static_cast<int>(i) * size * 3 / 2) +
               " Td (" + lines[i] + ") Tj ET\n";
  return content;
}

// A grey image: its size and its pixels, a byte each.
struct Gray {
  int width = 0, height = 0;
  std::string pixels;
};

// A one-page letter PDF: the image (when given) drawn over the whole page,
// then the lines of Helvetica text from `top` down.
std::string makePage(const std::vector<std::string>& lines, int size, int top, const Gray* image = nullptr) {
  std::string content;
  if (image) content += "q 612 0 0 792 0 0 cm /Im1 Do Q\n";
  content += textLines(lines, size, top);
  std::string resources = "/Font << /F1 5 0 R >>";
  if (image) resources += " /XObject << /Im1 6 0 R >>";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << " + resources + " >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  if (image)
    objs.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(image->width) + " /Height " +
                   std::to_string(image->height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                   std::to_string(image->pixels.size()) + " >>\nstream\n" + image->pixels + "\nendstream");
  return pdfOf(objs);
}

// A one-page PDF with a line of Helvetica text.
std::string makePdf(const std::string& text, int size) { return makePage({text}, size, 600); }

// A binary PGM ("P5") as pdftoppm -gray writes it.
Gray readPgm(const std::string& data) {
  Gray g;
  std::istringstream in(data);
  std::string magic;
  int maxval = 0;
  in >> magic >> g.width >> g.height >> maxval;
  in.get();
  EXPECT_EQ(magic, "P5");
  EXPECT_EQ(maxval, 255);
  g.pixels = data.substr(static_cast<size_t>(in.tellg()));
  EXPECT_EQ(g.pixels.size(), static_cast<size_t>(g.width) * static_cast<size_t>(g.height));
  return g;
}

void run(const std::vector<std::string>& argv) {
  pell::proc::SpawnOptions o;
  o.argv = argv;
  o.captureStderr = true;
  auto r = pell::proc::runWith(o);
  ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.error << r.err;
}

void zipAdd(zip_t* z, const char* name, const std::string& data) {
  void* copy = std::malloc(data.size());
  std::memcpy(copy, data.data(), data.size());
  zip_source_t* s = zip_source_buffer(z, copy, data.size(), 1);
  ASSERT_GE(zip_file_add(z, name, s, ZIP_FL_OVERWRITE), 0);
}

std::string pageText(Vocald& v, const std::string& session, int page, const std::string& lang = "") {
  std::string form = "session_id=" + session + "&page=" + std::to_string(page);
  if (!lang.empty()) form += "&ocr_language=" + lang;
  auto r = v.form("/convert/pdf/page", form);
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body, nullptr, false);
  EXPECT_EQ(j["page"], page);
  return j.value("text", "");
}

}  // namespace

TEST(VocaldConvert, OfficeAndBookFormats) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  writeFile(dir.path + "/in.md", kMarkdown);
  struct Case {
    std::string file;
    std::vector<std::string> make;
  } cases[] = {
      {"Story.docx", {"pandoc", "-f", "markdown", dir.path + "/in.md", "-o", dir.path + "/Story.docx"}},
      {"Story.epub",
       {"pandoc", "-f", "markdown", "--metadata", "title=Story", dir.path + "/in.md", "-o", dir.path + "/Story.epub"}},
      {"Story.odt", {"pandoc", "-f", "markdown", dir.path + "/in.md", "-o", dir.path + "/Story.odt"}},
      {"Story.HTML",
       {"pandoc", "-f", "markdown", "-s", "--metadata", "title=Story", dir.path + "/in.md", "-o",
        dir.path + "/Story.HTML"}},
      {"Story.pptx", {"pandoc", "-f", "markdown", dir.path + "/in.md", "-o", dir.path + "/Story.pptx"}},
  };
  for (auto& c : cases) {
    run(c.make);
    auto r = v.upload("/convert", c.file, readFile(dir.path + "/" + c.file));
    ASSERT_EQ(r.status, 200) << c.file << ": " << r.body;
    std::string text = json::parse(r.body)["text"];
    EXPECT_NE(text.find("lighthouse keeper climbed the stairs"), std::string::npos) << c.file << ": " << text;
    EXPECT_NE(text.find("narrow strait"), std::string::npos) << c.file;
  }
  // Nothing of the uploads stays behind.
  size_t left = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(v.dir.path + "/work")) left += e.is_regular_file();
  EXPECT_EQ(left, 0u);
}

// Whether the text holds an HTML tag or comment.
bool hasMarkup(const std::string& text) {
  for (size_t i = text.find('<'); i != std::string::npos; i = text.find('<', i + 1)) {
    if (i + 1 < text.size() &&
        (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '/' || text[i + 1] == '!'))
      return true;
  }
  return false;
}

TEST(VocaldConvert, BooksAndWebPagesGiveOnlyReadableText) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  // A two-chapter book as pandoc makes it: each chapter is a section wrapper
  // behind an anchor for its file.
  writeFile(dir.path + "/book.md",
            "---\ntitle: The Book\n---\n\n# Chapter One\n\nThe first chapter, [by Jo](https://example.org/jo).\n\n"
            "# Chapter Two\n\nThe second chapter.\n");
  run({"pandoc", dir.path + "/book.md", "-o", dir.path + "/book.epub"});
  auto book = v.upload("/convert", "book.epub", readFile(dir.path + "/book.epub"));
  ASSERT_EQ(book.status, 200) << book.body;
  EXPECT_EQ(json::parse(book.body)["text"],
            "# Chapter One\n\nThe first chapter, by Jo.\n\n# Chapter Two\n\nThe second chapter.\n");

  // A web page of wrappers, styled spans, empty anchors, a link within the
  // page and ones away from it, and a table whose cells hold lists, line
  // breaks, a link and a spanning cell.
  const std::string page =
      "<html><body><div class=\"main\" id=\"top\"><a id=\"start\"></a>"
      "<h1 id=\"h\">Harbour <span class=\"x\">news</span></h1>"
      "<p>Boats <span style=\"color:red\">left</span> early, at x<sup>th</sup> tide.</p>"
      "<div><p>Inner words, <a href=\"#top\">back to the top</a> or <a "
      "href=\"https://example.org/\">away</a>.</p></div>"
      "<table><tr><th>Ship</th><th>Crew</th></tr>"
      "<tr><td>Anna<br>Maria</td><td><ul><li>Tom</li><li>Eve</li></ul></td></tr>"
      "<tr><td colspan=\"2\">All home, <a href=\"/staff/jo\">Jo Marsh</a></td></tr></table>"
      // A table that only bold and italic keep from being plain text.
      "<table><tr><th>Name</th><th>Post</th></tr><tr><td><b>Anna</b></td><td><i>cook</i></td></tr></table>"
      "<!-- a note --><script>var x = 1;</script></div></body></html>";
  auto web = v.upload("/convert", "news.html", page);
  ASSERT_EQ(web.status, 200) << web.body;
  const std::string text = json::parse(web.body)["text"];
  EXPECT_FALSE(hasMarkup(text)) << text;
  for (const char* want : {"# Harbour news", "Boats left early", "Inner words, back to the top or away.", "| Ship",
                           "Anna Maria", "Tom Eve", "All home, Jo Marsh"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  EXPECT_EQ(text.find("]("), std::string::npos) << text;  // no address is left to be read out
  EXPECT_NE(text.find("| Anna"), std::string::npos) << text;
  EXPECT_NE(text.find("| cook"), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of("*_"), std::string::npos) << text;  // "**Anna**", "*cook*" or "_cook_" would be read out
  EXPECT_EQ(text.find("var x"), std::string::npos) << text;
}

// Footnotes as the conversion gives them: calls and back-links go, the notes
// stay. The texts are shared with the import's and the page's tests (which
// take them on to the spoken text): pandoc makes each document from Markdown,
// or the web page is written as it stands.
TEST(VocaldConvert, FootnoteCallsAndBackLinksGo) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  const char* src = std::getenv("PELL_SOURCE_DIR");
  const json golden =
      json::parse(readFile(std::string(src ? src : ".") + "/desktop/tests/documents/fixtures/footnote_imports.json"),
                  nullptr, false);
  ASSERT_TRUE(golden.is_array() && !golden.empty());
  size_t converted = 0;
  for (const json& f : golden) {
    const std::string file = f["file"], out = dir.path + "/" + file;
    if (f.contains("markdown")) {
      writeFile(dir.path + "/in.md", f["markdown"]);
      std::vector<std::string> make = {"pandoc", "-f", "markdown", dir.path + "/in.md", "-o", out};
      if (file.ends_with(".epub") || file.ends_with(".html"))
        make.insert(make.begin() + 1, {"--metadata", "title=Notes"});
      if (file.ends_with(".html")) make.insert(make.begin() + 1, "-s");
      run(make);
    } else if (f.contains("html")) {
      writeFile(out, f["html"]);
    } else {
      continue;  // read by the program itself
    }
    auto r = v.upload("/convert", file, readFile(out));
    ASSERT_EQ(r.status, 200) << file << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["text"], f["text"]) << file;
    ++converted;
  }
  EXPECT_EQ(converted, 5u);
}

// Figures of a web page and of a book: the caption comes out as the picture's
// text, alone in its paragraph, which the import keeps as a cell. The texts
// are shared with the import's and the page's tests of lost words.
TEST(VocaldConvert, FigureCaptionsAreKept) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  const char* src = std::getenv("PELL_SOURCE_DIR");
  const std::string corpus = std::string(src ? src : ".") + "/desktop/tests/documents/fixtures/word_loss/";
  const json entries = json::parse(readFile(corpus + "word_loss.json"), nullptr, false);
  ASSERT_TRUE(entries.is_array());
  size_t converted = 0;
  for (const json& e : entries) {
    if (!e.contains("converted")) continue;
    const std::string file = e["file"];
    SCOPED_TRACE(file);
    std::string path = corpus + file;
    if (e.contains("from")) {
      path = dir.path + "/" + file;
      run({"pandoc", "--metadata", "title=Harbour", corpus + e["from"].get<std::string>(), "-o", path});
    }
    auto r = v.upload("/convert", file, readFile(path));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["text"], e["converted"]);
    ++converted;
  }
  EXPECT_EQ(converted, 2u);
}

TEST(VocaldConvert, SpreadsheetCells) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  std::string path = dir.path + "/Table.xlsx";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  zipAdd(z, "xl/sharedStrings.xml",
         R"(<?xml version="1.0"?><sst><si><t>Name</t></si><si><r><t>Tom &amp; </t></r><r><t>Jerry</t></r></si></sst>)");
  zipAdd(
      z, "xl/worksheets/sheet1.xml",
      R"(<?xml version="1.0"?><worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>42</v></c></row>)"
      R"(<row r="2"><c r="A2" t="s"><v>1</v></c><c r="B2" t="inlineStr"><is><t>caf&#233;</t></is></c></row></sheetData></worksheet>)");
  ASSERT_EQ(zip_close(z), 0);
  auto r = v.upload("/convert", "Table.xlsx", readFile(path));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["text"], "Name\t42\nTom & Jerry\tcaf\xC3\xA9\n\n");
}

TEST(VocaldConvert, PdfPagesWithAScannedPage) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  writeFile(dir.path + "/text.pdf", makePdf("Hello from the first page", 24));
  writeFile(dir.path + "/image-src.pdf", makePdf("OCEAN HARBOUR WINDOW", 40));
  run({"pdftoppm", "-r", "200", "-png", "-singlefile", dir.path + "/image-src.pdf", dir.path + "/scan"});
  run({"img2pdf", dir.path + "/scan.png", "-o", dir.path + "/scan.pdf"});
  run({"pdfunite", dir.path + "/text.pdf", dir.path + "/scan.pdf", dir.path + "/both.pdf"});

  auto info = v.upload("/convert/pdf/info", "both.pdf", readFile(dir.path + "/both.pdf"));
  ASSERT_EQ(info.status, 200) << info.body;
  auto j = json::parse(info.body);
  EXPECT_EQ(j["pages"], 2);
  std::string session = j["session_id"];
  EXPECT_EQ(session.size(), 32u);

  EXPECT_EQ(pageText(v, session, 0), "Hello from the first page");
  std::string scanned = pageText(v, session, 1, "eng");
  for (auto word : {"OCEAN", "HARBOUR", "WINDOW"}) EXPECT_NE(scanned.find(word), std::string::npos) << scanned;

  EXPECT_EQ(v.form("/convert/pdf/done", "session_id=" + session).status, 200);
  EXPECT_EQ(v.form("/convert/pdf/page", "session_id=" + session + "&page=0").status, 404);
}

// Typed text over a scanned body (a heading, a stamped page number, a cover
// note of any length): the body is recognised under the text, with every
// recognition language asked for that is installed. A searchable scan, whose
// text layer holds the body, and a page of text over a small picture are read
// as they stand.
TEST(VocaldConvert, ATypedLineOverAScanKeepsBoth) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  const std::vector<std::string> letter = {
      "Dear Mrs Berger,",
      "thank you for your letter of the fourth of October.",
      "The garden wall was repaired last week and the invoice",
      "is enclosed with this letter. Please transfer the amount",
      "within thirty days. Kind regards, Thomas Winter",
  };
  writeFile(dir.path + "/letter.pdf", makePage(letter, 18, 600));
  run({"pdftoppm", "-r", "150", "-gray", "-singlefile", dir.path + "/letter.pdf", dir.path + "/scan"});
  const Gray scan = readPgm(readFile(dir.path + "/scan.pgm"));
  // The scan over the whole page, and a smaller copy of it as a picture.
  Gray small;
  small.width = scan.width / 4;
  small.height = scan.height / 4;
  for (int y = 0; y < small.height; ++y)
    for (int x = 0; x < small.width; ++x)
      small.pixels += scan.pixels[static_cast<size_t>(y * 4) * static_cast<size_t>(scan.width) + x * 4];
  // A typed cover note of 44 words above the letter, and a searchable scan:
  // the letter's words in the text layer over its image.
  const std::vector<std::string> note = {
      "Cover note: please find attached the scanned letter from our neighbour about",
      "the repairs, which arrived by post on Monday morning. We would be grateful",
      "if the accounts office could check the figures and settle the matter soon, before the end of the month.",
  };

  struct Case {
    const char* label;
    std::string pdf;
    std::string typed;  // the text layer's first words
  } cases[] = {
      {"a heading over a scan", makePage({"Anlage 3 - Seite 1"}, 14, 760, &scan), "Anlage 3 - Seite 1"},
      {"a stamped page number under a scan", makePage({"Seite 1 von 3"}, 10, 20, &scan), "Seite 1 von 3"},
      {"a typed cover note above a scan", makePage(note, 9, 770, &scan), "Cover note: please find"},
      {"a searchable scan", makePage(letter, 18, 600, &scan), "Dear Mrs Berger,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto info = v.upload("/convert/pdf/info", "scan.pdf", c.pdf);
    ASSERT_EQ(info.status, 200) << info.body;
    const std::string session = json::parse(info.body)["session_id"];
    for (const char* lang : {"eng", "deu%2Beng", "fra%2Beng"}) {
      SCOPED_TRACE(lang);
      const std::string text = pageText(v, session, 0, lang);
      // The typed text first, once; the letter's words once each.
      EXPECT_EQ(text.rfind(c.typed, 0), 0u) << text;
      EXPECT_EQ(text.find(c.typed, 1), std::string::npos) << text;
      for (const char* word : {"Berger", "October", "garden", "invoice", "enclosed", "thirty", "Winter"}) {
        const size_t at = text.find(word);
        EXPECT_NE(at, std::string::npos) << word << " in " << text;
        EXPECT_EQ(text.find(word, at + 1), std::string::npos) << word << " twice in " << text;
      }
    }
  }

  // A page of text with a small picture is read as it stands.
  auto info = v.upload("/convert/pdf/info", "picture.pdf", [&] {
    std::string pdf = makePage({"A short caption"}, 14, 760, &small);
    // Drawn at a quarter of the page's width and height.
    const std::string full = "q 612 0 0 792 0 0 cm /Im1 Do Q";
    const std::string quarter = "q 153 0 0 198 0 0 cm /Im1 Do Q";
    size_t at = pdf.find(full);
    EXPECT_NE(at, std::string::npos);
    pdf.replace(at, full.size(), quarter);
    return pdf;
  }());
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(pageText(v, json::parse(info.body)["session_id"], 0, "eng"), "A short caption");
}

// A searchable scan as tesseract writes it (its recognised text invisible
// over the image) gives its words once, short or long.
TEST(VocaldConvert, ASearchableScanIsReadOnce) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  const std::vector<std::string> shortLetter = {
      "Dear Mr Lindqvist,",
      "the ferry timetable for the winter",
      "is enclosed. The harbour office opens",
      "at nine on weekdays. Yours, Anna Holm",
  };
  std::vector<std::string> longLetter = shortLetter;
  for (const char* line : {"The pier will be closed in March while the divers inspect",
                           "the old timber piles, and passengers are asked to use the",
                           "northern landing stage. Tickets bought for the closed days",
                           "are refunded at the harbour office without any charge."})
    longLetter.push_back(line);
  for (const auto& [label, lines] :
       {std::pair{"under forty words", shortLetter}, std::pair{"over forty words", longLetter}}) {
    SCOPED_TRACE(label);
    writeFile(dir.path + "/letter.pdf", makePage(lines, 16, 700));
    run({"pdftoppm", "-r", "200", "-gray", "-png", "-singlefile", dir.path + "/letter.pdf", dir.path + "/scan"});
    run({"tesseract", dir.path + "/scan.png", dir.path + "/searchable", "-l", "eng", "pdf"});
    auto info = v.upload("/convert/pdf/info", "searchable.pdf", readFile(dir.path + "/searchable.pdf"));
    ASSERT_EQ(info.status, 200) << info.body;
    const std::string text = pageText(v, json::parse(info.body)["session_id"], 0, "eng");
    for (const char* word : {"Lindqvist", "timetable", "enclosed", "weekdays", "Holm"}) {
      const size_t at = text.find(word);
      EXPECT_NE(at, std::string::npos) << word << " in " << text;
      EXPECT_EQ(text.find(word, at + 1), std::string::npos) << word << " twice in " << text;
    }
  }
}

// A page with a text layer is read whatever recognition languages are asked
// for, installed or not (the page asks for its interface language's, "deu+eng",
// "jpn+eng"). A scan is recognised with the languages asked for that are
// installed, and the answer names the others; with none installed it is refused.
TEST(VocaldConvert, RecognitionOnlyForScansWithTheLanguagesInstalled) {
  TempFolder dir;
  // Recognition data with English alone: German and Japanese are not installed.
  const std::string tessdata = dir.path + "/tessdata";
  std::filesystem::create_directories(tessdata);
  std::string eng;
  for (const char* d : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata"})
    if (std::filesystem::exists(std::string(d) + "/eng.traineddata")) eng = std::string(d) + "/eng.traineddata";
  ASSERT_FALSE(eng.empty()) << "no English recognition data";
  std::filesystem::create_symlink(eng, tessdata + "/eng.traineddata");
  Vocald v({{"TESSDATA_PREFIX", tessdata}});
  ASSERT_TRUE(v.waitReady());

  writeFile(dir.path + "/text.pdf", makePdf("Hello from the first page", 24));
  writeFile(dir.path + "/image-src.pdf", makePdf("OCEAN HARBOUR WINDOW", 40));
  run({"pdftoppm", "-r", "200", "-png", "-singlefile", dir.path + "/image-src.pdf", dir.path + "/scan"});
  run({"img2pdf", dir.path + "/scan.png", "-o", dir.path + "/scan.pdf"});
  run({"pdfunite", dir.path + "/text.pdf", dir.path + "/scan.pdf", dir.path + "/both.pdf"});
  auto info = v.upload("/convert/pdf/info", "both.pdf", readFile(dir.path + "/both.pdf"));
  ASSERT_EQ(info.status, 200) << info.body;
  const std::string s = json::parse(info.body)["session_id"];
  auto page = [&](int n, const std::string& lang) {
    return v.form("/convert/pdf/page", "session_id=" + s + "&page=" + std::to_string(n) + "&ocr_language=" + lang);
  };

  for (const char* lang : {"deu%2Beng", "jpn%2Beng", "xyz", "eng"}) {
    auto r = page(0, lang);
    ASSERT_EQ(r.status, 200) << lang << ": " << r.body;
    EXPECT_EQ(r.body, R"({"text":"Hello from the first page","page":0})") << lang;
  }

  auto scan = page(1, "deu%2Beng");
  ASSERT_EQ(scan.status, 200) << scan.body;
  json j = json::parse(scan.body);
  for (auto word : {"OCEAN", "HARBOUR", "WINDOW"})
    EXPECT_NE(j["text"].get<std::string>().find(word), std::string::npos) << scan.body;
  EXPECT_EQ(j["missing_languages"], json::array({"deu"}));
  EXPECT_FALSE(json::parse(page(1, "eng").body).contains("missing_languages"));

  for (const char* lang : {"deu", "deu%2Bjpn%2Bdeu"}) {
    auto refused = page(1, lang);
    EXPECT_EQ(refused.status, 400) << lang;
    EXPECT_EQ(refused.body.rfind(std::string("OCR language not installed: ") +
                                     (std::string(lang) == "deu" ? "deu (installed: " : "deu, jpn (installed: "),
                                 0),
              0u)
        << refused.body;
    EXPECT_NE(refused.body.find("eng"), std::string::npos) << refused.body;
  }
}

TEST(VocaldConvert, BadInputGetsClearErrors) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  auto info = v.upload("/convert/pdf/info", "one.pdf", makePdf("One page", 20));
  ASSERT_EQ(info.status, 200) << info.body;
  std::string s = json::parse(info.body)["session_id"];

  struct Case {
    std::string name;
    HttpResult result;
    int status;
    std::string text;
  } cases[] = {
      {"unknown type", v.upload("/convert", "notes.nfo", "just text\n"), 200, "{\"text\":\"\"}"},
      {"no extension", v.upload("/convert", "notes", "just text\n"), 200, "{\"text\":\"\"}"},
      {"broken docx", v.upload("/convert", "broken.docx", "not a zip"), 422, "conversion of .docx document failed"},
      {"broken pptx", v.upload("/convert", "broken.pptx", "not a zip"), 422,
       "cannot convert .pptx document: not a valid .pptx file"},
      {"not multipart", v.request(http::verb::post, "/convert", "raw", {{"Content-Type", "text/plain"}}), 400,
       "expected a multipart/form-data body"},
      {"not a pdf", v.upload("/convert/pdf/info", "fake.pdf", "hello"), 422, "reading the PDF failed"},
      {"language pattern", v.form("/convert/pdf/page", "session_id=" + s + "&page=0&ocr_language=eng%20-c%20x"), 400,
       "invalid OCR language"},
      {"language path", v.form("/convert/pdf/page", "session_id=" + s + "&page=0&ocr_language=..%2Feng"), 400,
       "invalid OCR language"},
      {"page range", v.form("/convert/pdf/page", "session_id=" + s + "&page=1"), 400, "page out of range"},
      {"page number", v.form("/convert/pdf/page", "session_id=" + s + "&page=-1"), 400, "invalid page number"},
      {"session id", v.form("/convert/pdf/page", "session_id=../../etc&page=0"), 400, "invalid session_id"},
      {"unknown session", v.form("/convert/pdf/page", "session_id=" + std::string(32, 'a') + "&page=0"), 404,
       "unknown PDF session"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.result.status, c.status) << c.name << ": " << c.result.body;
    EXPECT_EQ(c.result.body.rfind(c.text, 0), 0u) << c.name << ": " << c.result.body;
  }
}

TEST(VocaldConvert, OversizedUploadIsRefusedBeforeItIsRead) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  net::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
  std::string head = "POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(v.port) +
                     "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 314572800\r\n\r\n";
  net::write(sock, net::buffer(head));
  net::write(sock, net::buffer(std::string(64 * 1024, 'a')));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_NE(res.body().find("upload too large"), std::string::npos);
  // The server goes on serving.
  EXPECT_EQ(v.request(http::verb::get, "/health").status, 200);
}

// A tool runs without the server's access token in its environment, and with
// the rest of it (here the PATH that finds the stand-in).
TEST(VocaldConvert, ToolsDoNotInheritTheAccessToken) {
  TempFolder tools;
  writeFile(tools.path + "/catdoc",
            "#!/bin/sh\nprintf 'token=[%s] marker=[%s]' \"$TTS_AUTH_TOKEN\" \"$PELL_TOOL_MARK\"\n");
  std::filesystem::permissions(tools.path + "/catdoc", std::filesystem::perms::owner_all);
  Vocald v({{"PATH", tools.path + ":" + std::getenv("PATH")}, {"PELL_TOOL_MARK", "seen"}});
  ASSERT_TRUE(v.waitReady());
  auto r = v.upload("/convert", "old.doc", "not really a doc");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["text"], "token=[] marker=[seen]");
}

// The conversion's filter costs a large table about what pandoc itself costs
// it: pandoc runs through a stand-in that converts the same input once more
// without the filter and notes the processor time and peak memory of both.
// A filter that reaches into every cell shows in the memory already at this
// size (a fifth more), and in the time at larger ones.
TEST(VocaldConvert, LargeTableCostsLikePandocItself) {
  TempFolder tools;
  const std::string usage = tools.path + "/usage";
  writeFile(tools.path + "/pandoc", R"(#!/usr/bin/python3
import os, subprocess, sys
args = sys.argv[1:]
at = args.index('--lua-filter')
def run(argv, out):
    child = subprocess.Popen(['/usr/bin/pandoc'] + argv, stdout=out)
    _, status, use = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, use.ru_utime + use.ru_stime, use.ru_maxrss
with open(os.devnull, 'wb') as null:
    _, plainTime, plainMemory = run(args[:at] + args[at + 2:], null)
code, time, memory = run(args, None)
with open(os.environ['PANDOC_USAGE'], 'w') as f:
    f.write('%f %f %d %d\n' % (time, plainTime, memory, plainMemory))
sys.exit(code)
)");
  std::filesystem::permissions(tools.path + "/pandoc", std::filesystem::perms::owner_all);
  Vocald v({{"PATH", tools.path + ":" + std::getenv("PATH")}, {"PANDOC_USAGE", usage}});
  ASSERT_TRUE(v.waitReady());
  constexpr int kRows = 1000, kCells = 50;
  std::string page = "<table>";
  for (int r = 0; r < kRows; ++r) {
    page += "<tr>";
    for (int c = 0; c < kCells; ++c) page += "<td>r" + std::to_string(r) + "c" + std::to_string(c) + "</td>";
    page += "</tr>";
  }
  page += "</table>";
  auto r = v.upload("/convert", "table.html", page);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text = json::parse(r.body)["text"];
  EXPECT_NE(text.find("| r999c48 | r999c49 |"), std::string::npos);
  double time = 0, plainTime = 0, memory = 0, plainMemory = 0;
  std::istringstream(readFile(usage)) >> time >> plainTime >> memory >> plainMemory;
  ASSERT_GT(plainTime, 0);
  EXPECT_LT(memory, 1.1 * plainMemory) << memory << " kB against " << plainMemory << " kB without the filter";
  EXPECT_LT(time, 2.5 * plainTime) << time << " s against " << plainTime << " s without the filter";
}

// A tool is held to its limits and holds nothing of the server. One that
// floods its error output is answered 413 at once, not when the time limit
// ends it; one that lists its descriptors finds no socket (the server's port,
// its clients), for the server opens every socket close-on-exec. Text whose
// answer would be larger than the program reads is refused.
TEST(VocaldConvert, ToolsAreHeldToTheirLimitsAndHoldNoSocket) {
  TempFolder tools;
  writeFile(tools.path + "/catdoc",
            "#!/bin/sh\ncase \"$(cat \"$4\")\" in\n"
            "flood) exec yes flood >&2 ;;\n"
            "controls) head -c 52428800 /dev/zero | tr '\\0' '\\1' ;;\n"
            "*) for f in /proc/$$/fd/*; do echo \"$(readlink \"$f\")\"; done ;;\n"
            "esac\n");
  std::filesystem::permissions(tools.path + "/catdoc", std::filesystem::perms::owner_all);
  Vocald v({{"PATH", tools.path + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(v.waitReady());

  // A client that has sent half a request head: its connection is accepted
  // and waits, so the server holds a connection besides its listener.
  net::io_context io;
  tcp::socket waiting(io);
  waiting.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
  net::write(waiting, net::buffer(std::string("GET /health HTTP/1.1\r\n")));
  std::vector<pell::testing::HeldSocket> held;
  for (int i = 0; i < 500 && (held = pell::testing::socketsOnLocalPort(v.pid, v.port)).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held.size(), 2u);
  for (const auto& s : held) EXPECT_TRUE(s.closeOnExec) << "descriptor " << s.fd;

  struct Case {
    const char* name;
    const char* upload;
    int status;
    std::string text;
  } cases[] = {
      {"descriptors", "list", 200, ""},
      {"error output flood", "flood", 413, "conversion of .doc document: output too large"},
      // 50 MiB of text within the text bound, whose escapes would make an
      // answer of 300 MiB, more than the program reads.
      {"control characters", "controls", 413,
       "old.doc is too large to convert: its text, written as an answer, passes the 256 MiB an answer may have (it "
       "holds many control characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::async(std::launch::async, [&] { return v.upload("/convert", "old.doc", c.upload); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ::kill(v.pid, SIGKILL);  // ends the request
      answer.wait();
      FAIL() << "no answer within 60 s";
    }
    const HttpResult r = answer.get();
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.text);
      continue;
    }
    const std::string links = json::parse(r.body)["text"];
    EXPECT_NE(links.find("pipe:"), std::string::npos) << links;
    EXPECT_EQ(links.find("socket:"), std::string::npos) << links;
  }
}

namespace {

// The server's own work folder (TMPDIR/vocald-<uid>) and what it holds, by name.
std::string workRoot(const Vocald& v) { return v.dir.path + "/work/vocald-" + std::to_string(::getuid()); }

std::vector<std::string> workEntries(const Vocald& v) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(workRoot(v), ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An upload answered within a minute, or a failure (the server is then killed).
HttpResult uploadWithin(Vocald& v, const std::string& name, const std::string& data) {
  auto answer = std::async(std::launch::async, [&] { return v.upload("/convert", name, data); });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::kill(v.pid, SIGKILL);
    answer.wait();
    ADD_FAILURE() << name << ": no answer within 60 s";
    return {};
  }
  return answer.get();
}

}  // namespace

// One shared string of 1 MiB in 140 cells: a workbook of a few KB whose text
// would pass the 128 MiB a conversion may answer. It is refused by name, and
// the server serves on with nothing of it left behind.
TEST(VocaldConvert, SpreadsheetWhoseTextPassesTheBoundIsRefused) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  const std::string path = dir.path + "/Big.xlsx";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  zipAdd(z, "xl/sharedStrings.xml", "<sst><si><t>" + std::string(1u << 20, 'a') + "</t></si></sst>");
  std::string row;
  for (int i = 0; i < 140; ++i) row += "<c t=\"s\"><v>0</v></c>";
  zipAdd(z, "xl/worksheets/sheet1.xml", "<worksheet><sheetData><row>" + row + "</row></sheetData></worksheet>");
  ASSERT_EQ(zip_close(z), 0);
  const std::string data = readFile(path);
  ASSERT_LT(data.size(), 16u << 10);

  const HttpResult r = uploadWithin(v, "Big.xlsx", data);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body.substr(0, 200), "Big.xlsx is too large to convert: its text passes 128 MiB");
  EXPECT_EQ(v.request(http::verb::get, "/health").status, 200);
  EXPECT_EQ(workEntries(v), std::vector<std::string>{});
}

// Archives that declare more than 256 MiB of contents are refused before any
// tool sees them: pandoc is a stand-in that notes each run.
TEST(VocaldConvert, ArchiveBombsAreRefusedBeforeAnyToolReadsThem) {
  TempFolder tools;
  const std::string runs = tools.path + "/runs";
  writeFile(tools.path + "/pandoc", "#!/bin/sh\necho run >> \"$PANDOC_RUNS\"\necho converted\n");
  std::filesystem::permissions(tools.path + "/pandoc", std::filesystem::perms::owner_all);
  Vocald v({{"PATH", tools.path + ":" + std::getenv("PATH")}, {"PANDOC_RUNS", runs}});
  ASSERT_TRUE(v.waitReady());
  TempFolder dir;
  // 300 MiB of document that packs into about a megabyte.
  const std::string path = dir.path + "/bomb.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  zipAdd(z, "[Content_Types].xml", "<Types/>");
  std::string document = "<w:document>" + std::string(300u << 20, ' ') + "</w:document>";
  zipAdd(z, "word/document.xml", document);
  ASSERT_EQ(zip_set_file_compression(z, 1, ZIP_CM_DEFLATE, 1), 0);
  ASSERT_EQ(zip_close(z), 0);
  document = {};
  const std::string bomb = readFile(path);
  ASSERT_LT(bomb.size(), 4u << 20);

  for (const char* name : {"bomb.docx", "Bomb.EPUB", "bomb.odt"}) {
    SCOPED_TRACE(name);
    const HttpResult r = uploadWithin(v, name, bomb);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body.substr(0, 200), std::string(name) +
                                         " is too large to convert: it unpacks to 301 MiB, more than the 256 MiB a "
                                         "document may unpack to");
  }
  // More entries than any document has (their directory alone would take
  // the server's memory in proportion): refused from the archive's end records.
  const std::string manyPath = dir.path + "/many.zip";
  z = zip_open(manyPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (int i = 0; i < 70000; ++i) zipAdd(z, ("e" + std::to_string(i)).c_str(), "x");
  ASSERT_EQ(zip_close(z), 0);
  const HttpResult many = uploadWithin(v, "many.docx", readFile(manyPath));
  EXPECT_EQ(many.status, 413);
  EXPECT_EQ(many.body.substr(0, 200),
            "many.docx is too large to convert: it holds 70000 entries, more than the 65535 a document may hold");
  EXPECT_EQ(readFile(runs), "");
  // An archive within the bound still reaches the tool.
  const std::string smallPath = dir.path + "/small.docx";
  z = zip_open(smallPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  zipAdd(z, "word/document.xml", "<w:document><w:p><w:r><w:t>a</w:t></w:r></w:p></w:document>");
  ASSERT_EQ(zip_close(z), 0);
  const HttpResult small = uploadWithin(v, "small.docx", readFile(smallPath));
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(readFile(runs), "run\n");
}

// Every tool runs within an address-space bound: a stand-in pandoc that maps
// 6 GiB (without touching it) is refused the mapping, and its failure is
// answered as a document too large to convert, in its own words.
TEST(VocaldConvert, ToolsRunWithinAMemoryBound) {
  TempFolder tools;
  writeFile(tools.path + "/pandoc",
            "#!/usr/bin/python3\nimport mmap, sys\ntry:\n    mmap.mmap(-1, 6 << 30)\nexcept OSError as e:\n"
            "    sys.exit('pandoc: ' + e.strerror)\nprint('mapped 6 GiB')\n");
  std::filesystem::permissions(tools.path + "/pandoc", std::filesystem::perms::owner_all);
  Vocald v({{"PATH", tools.path + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(v.waitReady());
  const HttpResult r = uploadWithin(v, "Novel.html", "<p>words</p>");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body.substr(0, 200),
            "Novel.html is too large to convert: pandoc needed more than the 4 GiB of memory a converter may use");
  EXPECT_EQ(v.request(http::verb::get, "/health").status, 200);
}

// Copies of the user's documents go when the server stops, and what a crashed
// run left is swept at the next start; nothing else in the work folder is
// touched, nor anything a link there leads to.
TEST(VocaldConvert, WorkFilesGoWithTheServer) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  auto openSession = [&] {
    auto info = v.upload("/convert/pdf/info", "one.pdf", makePdf("One page", 20));
    EXPECT_EQ(info.status, 200) << info.body;
    return "pdf-" + json::parse(info.body, nullptr, false).value("session_id", std::string());
  };
  // A stop.
  std::string session = openSession();
  EXPECT_EQ(workEntries(v), std::vector<std::string>{session});
  EXPECT_EQ(v.interrupt(), 0);
  EXPECT_EQ(workEntries(v), std::vector<std::string>{});

  // A crash, with things of other origins beside its leftovers.
  v.launch();
  ASSERT_TRUE(v.waitReady());
  session = openSession();
  EXPECT_EQ(workEntries(v), std::vector<std::string>{session});
  ::kill(v.pid, SIGKILL);
  ASSERT_NE(waitExit(v.pid, std::chrono::seconds(5)), -1000);
  TempFolder outside;
  writeFile(outside.path + "/keep.txt", "the user's own");
  const std::string root = workRoot(v);
  const std::string linkedSession = "pdf-" + std::string(32, 'b');
  std::filesystem::create_directory_symlink(outside.path, root + "/conv-AAAAAA");
  std::filesystem::create_directory_symlink(outside.path, root + "/" + linkedSession);
  std::filesystem::create_directory(root + "/notes");
  writeFile(root + "/notes/keep.txt", "not a conversion");
  v.launch();
  ASSERT_TRUE(v.waitReady());
  EXPECT_EQ(workEntries(v), (std::vector<std::string>{"conv-AAAAAA", "notes", linkedSession}));
  EXPECT_EQ(readFile(outside.path + "/keep.txt"), "the user's own");
  EXPECT_EQ(readFile(root + "/notes/keep.txt"), "not a conversion");
}

namespace {

// Names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void makeFolder(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // past the umask
}

// Sets the times of the entry (not of what a link leads to) to `hours` ago.
void ageBy(const std::string& path, int hours) {
  const timespec t{::time(nullptr) - hours * 3600, 0};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string realPath(const std::string& path) {
  std::error_code ec;
  return std::filesystem::canonical(path, ec).string();
}

}  // namespace

// Conversions and PDF sessions work in a folder that only this user can
// reach, whatever the work folder's usual place holds when the server
// starts: the name taken by another account's folder open to all (or by a
// link) gives way to a private folder under a name no one can guess, removed
// when the server ends, and nothing is ever made in what holds the name; a
// private runtime folder of the user's is taken first; a folder on the way
// that others may write to leaves no private place, and every conversion is
// refused. The stand-in catdoc tells where it runs and what it reads.
TEST(VocaldConvert, ConversionsWorkOnlyInAPrivateFolder) {
  TempFolder tools;
  writeFile(tools.path + "/catdoc", "#!/bin/sh\nprintf '%s\\n%s' \"$(pwd -P)\" \"$4\"\n");
  std::filesystem::permissions(tools.path + "/catdoc", std::filesystem::perms::owner_all);
  const std::string usual = "vocald-" + std::to_string(::getuid());
  enum Where { unguessable, runtime, refused };
  struct Case {
    const char* name;
    Where where;
    // Makes what the server finds in the temporary folder and the runtime
    // folder; answers the folder nothing may be made in ("" for none).
    std::function<std::string(const std::string& tmp, const std::string& run)> setUp;
  } cases[] = {
      {"another account's folder open to all", unguessable,
       [&](const std::string& tmp, const std::string&) {
         const std::string foreign = tmp + "/" + usual;
         makeFolder(foreign, 0777);
         EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
         return foreign;
       }},
      {"a link to another folder", unguessable,
       [&](const std::string& tmp, const std::string&) {
         makeFolder(tmp + "/elsewhere", 0700);
         std::filesystem::create_directory_symlink(tmp + "/elsewhere", tmp + "/" + usual);
         return tmp + "/elsewhere";
       }},
      {"the user's runtime folder", runtime,
       [&](const std::string&, const std::string& run) {
         makeFolder(run, 0700);
         return std::string();
       }},
      {"a folder on the way open to all", refused,
       [&](const std::string& tmp, const std::string&) {
         EXPECT_EQ(::chmod(tmp.c_str(), 0777), 0);
         return tmp;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder top;
    const std::string tmp = realPath(top.path) + "/tmp", run = realPath(top.path) + "/run";
    makeFolder(tmp, 0755);
    const std::string untouched = c.setUp(tmp, run);
    const auto before = entriesOf(tmp);
    Vocald v({{"PATH", tools.path + ":" + std::getenv("PATH")},
              {"TMPDIR", tmp},
              {"XDG_RUNTIME_DIR", c.where == runtime ? run : ""}});
    ASSERT_TRUE(v.waitReady());
    const HttpResult doc = v.upload("/convert", "old.doc", "words");
    const HttpResult pdf = v.upload("/convert/pdf/info", "one.pdf", makePdf("One page", 20));
    if (c.where == refused) {
      for (const HttpResult* r : {&doc, &pdf}) {
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, "document conversion is not available: no private work folder (" + tmp +
                               " may be written to by other accounts)");
      }
      EXPECT_EQ(entriesOf(tmp), before);
      continue;
    }
    ASSERT_EQ(doc.status, 200) << doc.body;
    ASSERT_EQ(pdf.status, 200) << pdf.body;
    const std::string seen = json::parse(doc.body)["text"];
    const std::string cwd = seen.substr(0, seen.find('\n')), input = seen.substr(seen.find('\n') + 1);
    const std::string root = std::filesystem::path(cwd).parent_path().string();
    if (c.where == runtime) {
      EXPECT_EQ(root, run + "/vocald");
    } else {
      EXPECT_EQ(root.substr(0, tmp.size() + usual.size() + 2), tmp + "/" + usual + "-");
      EXPECT_EQ(root.size(), tmp.size() + usual.size() + 8) << root;
    }
    EXPECT_EQ(input, cwd + "/input.doc");
    struct stat st {};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string session = json::parse(pdf.body)["session_id"];
    EXPECT_EQ(entriesOf(root), std::vector<std::string>{"pdf-" + session});
    EXPECT_EQ(pageText(v, session, 0), "One page");
    if (!untouched.empty()) {
      EXPECT_EQ(entriesOf(untouched), std::vector<std::string>{});
    }
    EXPECT_EQ(v.interrupt(), 0);
    // A folder of the server's alone goes with it.
    if (c.where == unguessable) {
      EXPECT_FALSE(std::filesystem::exists(root)) << root;
    }
  }
}

// The sweep at each PDF session's start takes what the start's sweep takes
// and nothing more: folders named as a conversion's or a session's, older
// than 12 hours, and only while no other server uses the work folder; other
// names and links are left, and so is what a link leads to.
TEST(VocaldConvert, SessionSweepKeepsToTheStartRules) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  const std::string root = workRoot(v);
  TempFolder outside;
  writeFile(outside.path + "/keep.txt", "the user's own");
  const std::string link = "pdf-" + std::string(32, 'e');
  for (const char* name : {"conv-AAAAAAA", "pdf-notasession", "conv-BBBBBB"}) {
    std::filesystem::create_directory(root + "/" + name);
    writeFile(root + "/" + name + "/left.txt", "left");
    ageBy(root + "/" + name, 13);
  }
  std::filesystem::create_directory_symlink(outside.path, root + "/" + link);
  ageBy(root + "/" + link, 13);
  ageBy(outside.path, 13);
  auto openSession = [&] {
    auto info = v.upload("/convert/pdf/info", "one.pdf", makePdf("One page", 20));
    EXPECT_EQ(info.status, 200) << info.body;
    return "pdf-" + json::parse(info.body, nullptr, false).value("session_id", std::string());
  };
  std::vector<std::string> kept = {"conv-AAAAAAA", "conv-BBBBBB", link, "pdf-notasession"};
  {
    // Another server on the same work folder: its leftovers may be its conversions.
    Vocald other({{"TMPDIR", v.dir.path + "/work"}});
    ASSERT_TRUE(other.waitReady());
    kept.push_back(openSession());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(workEntries(v), kept);
  }
  // Alone again.
  kept.erase(std::find(kept.begin(), kept.end(), "conv-BBBBBB"));
  kept.push_back(openSession());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(workEntries(v), kept);
  EXPECT_EQ(readFile(outside.path + "/keep.txt"), "the user's own");
}

// A sweep never reaches into another mount: a folder bound onto a
// leftover's name, or onto a folder within one, keeps what it holds, while
// the rest of the leftover goes.
TEST(VocaldConvert, SweepsStayOnTheirOwnMount) {
  if (!canBind()) GTEST_SKIP() << "no right to make a mount namespace here";
  TempFolder top, bound, inner;
  writeFile(bound.path + "/keep.txt", "bound onto a leftover");
  writeFile(inner.path + "/keep.txt", "bound within a leftover");
  const std::string tmp = realPath(top.path);
  const std::string root = tmp + "/vocald-" + std::to_string(::getuid());
  const std::string session = root + "/pdf-" + std::string(32, 'c');
  makeFolder(root, 0700);
  makeFolder(root + "/conv-AAAAAA", 0700);
  makeFolder(session, 0700);
  makeFolder(session + "/inner", 0700);
  writeFile(session + "/left.txt", "left by a killed server");
  Vocald v({{"TMPDIR", tmp}}, {}, {{bound.path, root + "/conv-AAAAAA"}, {inner.path, session + "/inner"}});
  ASSERT_TRUE(v.waitReady());
  EXPECT_FALSE(std::filesystem::exists(session + "/left.txt"));
  EXPECT_EQ(readFile(bound.path + "/keep.txt"), "bound onto a leftover");
  EXPECT_EQ(readFile(inner.path + "/keep.txt"), "bound within a leftover");
}

// A tool does not outlive a server that is killed: its time limit lived in
// the server. The stand-in catdoc notes its pid and sleeps.
TEST(VocaldConvert, ToolsEndWithTheirServer) {
  TempFolder tools;
  const std::string pidFile = tools.path + "/tool.pid";
  writeFile(tools.path + "/catdoc",
            "#!/bin/sh\necho $$ > \"$TOOL_PID.tmp\"\nmv \"$TOOL_PID.tmp\" \"$TOOL_PID\"\nexec sleep 300\n");
  std::filesystem::permissions(tools.path + "/catdoc", std::filesystem::perms::owner_all);
  Vocald v({{"PATH", tools.path + ":" + std::getenv("PATH")}, {"TOOL_PID", pidFile}});
  ASSERT_TRUE(v.waitReady());
  auto answer = std::async(std::launch::async, [&] {
    try {
      return v.upload("/convert", "old.doc", "words").status;
    } catch (const std::exception&) {
      return 0;  // the server went away
    }
  });
  ASSERT_TRUE(waitForFile(pidFile, std::chrono::seconds(60)));
  const pid_t tool = std::stoi(readFile(pidFile));
  const int toolFd = openPid(tool);
  ASSERT_GE(toolFd, 0);
  ::kill(v.pid, SIGKILL);
  ASSERT_NE(waitExit(v.pid, std::chrono::seconds(5)), -1000);
  v.pid = -1;
  EXPECT_TRUE(waitGone(toolFd, std::chrono::seconds(10))) << "the tool outlived its server";
  ::syscall(SYS_pidfd_send_signal, toolFd, SIGKILL, nullptr, 0);
  ::close(toolFd);
  EXPECT_EQ(answer.get(), 0);
}

// A lower address-space limit already in force (a user's `ulimit -v`) is
// kept: a tool cannot raise it, and asking for 4 GiB failed every import.
TEST(VocaldConvert, ToolsKeepALowerMemoryLimitInForce) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Case {
    const char* what;
    rlimit inForce;
    uint64_t bound;
  } cases[] = {
      {"no limit", {RLIM_INFINITY, RLIM_INFINITY}, vocald::kToolMemory},
      {"a higher limit", {8 * GiB, 8 * GiB}, vocald::kToolMemory},
      {"a lower limit", {3 * GiB, 3 * GiB}, 3 * GiB},
      {"a lower soft limit", {2 * GiB, RLIM_INFINITY}, 2 * GiB},
      {"a lower hard limit", {3 * GiB, 3 * GiB + 1}, 3 * GiB},
  };
  for (const auto& c : cases) EXPECT_EQ(vocald::toolMemoryBound(c.inForce), c.bound) << c.what;
}
