#pragma once
// Text of documents: extraction from files (plain text in any of the usual
// encodings, subtitles; other kinds through the speech server's conversion),
// Markdown table repair, and cutting text into the segments that become cells.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint.h"
#include "documents/text_decoding.h"

namespace pell {

// ---- segments -----------------------------------------------------------

struct Segment {
  std::string text;
  std::string cellType;  // always "paragraph"
};

inline constexpr size_t kLongParagraphChars = 500;
inline constexpr size_t kShortPieceChars = 20;

// Paragraphs at blank lines, "#" lines alone, long ones cut at sentence ends,
// tables whole. Never empty (an empty text gives one empty segment).
std::vector<Segment> splitParagraphs(std::string_view text);
// Pieces ending at 。！？ or at . ! ? before a blank, a line feed or the end;
// a piece shorter than 20 characters rejoins the one before, with the blank
// or line break that stood between them.
std::vector<std::string> splitBySentence(std::string_view text);
// True when the text holds only Markdown image references and white space.
bool isImageOnlyParagraph(std::string_view s);
// The alternative texts of the Markdown image references in the text, one a
// line, empty ones left out: a figure's caption as converters write it
// ("![The harbour in 1890](harbour.png)").
std::string imageCaptions(std::string_view s);

// ---- Markdown tables ----------------------------------------------------

// Rows of a `|` block padded to the separator's (or the widest row's) cell
// count; blocks wider than kMaxTableColumns are left unchanged, so the output
// grows at most linearly with the input.
// The table helpers below never fail.
inline constexpr size_t kMaxTableColumns = 64;
// The most output the repair makes of one input byte: a row of a lone '|' and
// its newline (2 bytes) padded to kMaxTableColumns empty cells, "| " then
// " | " between the cells and " |", is 3 * kMaxTableColumns + 2 bytes with
// its newline. A separator line costs more output but takes at least 5 bytes
// ("---|" and its newline). So the output is at most kMaxTableGrowth times the
// input, plus one row for a last line without a newline.
inline constexpr size_t kMaxTableGrowth = (3 * kMaxTableColumns + 2) / 2;
// The text with each table block normalized.
std::string fixMarkdownTables(std::string_view text);
// One block's rows padded, with a separator row made when it has none.
std::vector<std::string> normalizeTable(const std::vector<std::string>& lines);
// Whether the row is a separator ("|---|:--:|").
bool isSeparatorLine(std::string_view line);
// The row's cells between its "|" bars (blank outer pieces dropped).
std::vector<std::string> splitTableRow(std::string_view line);
// The row with `count` cells.
std::string normalizeRow(std::string_view line, size_t count);
// A separator row of `count` cells.
std::string buildSeparator(size_t count);

// ---- extraction ---------------------------------------------------------

// The 32 lower-case extensions that the project's file list shows.
const std::set<std::string>& importableExtensions();
// True for the extensions whose text the program reads itself (plain text and
// subtitles), without the speech server; `ext` lower-cased with its dot.
bool readsLocally(const std::string& ext);
// Lower-cased extension from the last "." after the last "/" ("" when none).
std::string lowerExtension(std::string_view path);

using ProgressFn = std::function<void(int percent)>;

// The document's text; throws std::runtime_error with the texts the page sees
// (fs::ReadError as readSourceDocument when the source itself cannot be
// read). Kinds the program does not read itself go to `server` (none: they fail).
// `skippedPages`, when given, receives the PDF pages left out, and
// `missingOcr` the recognition languages the server did not have (convertPDFPaged).
std::string extractText(const std::string& path, const std::string& ocrLang, const ProgressFn& progress,
                        const SpeechServerSource& server = nullptr, std::vector<int64_t>* skippedPages = nullptr,
                        std::vector<std::string>* missingOcr = nullptr);
// The file as UTF-8, decoded by decodeText (documents/text_decoding.h) and
// throwing its UndecodableText when no encoding fits. Reads through
// readSourceDocument (documents/source_document.h) and throws its
// fs::ReadError.
std::string readFileUTF8(const std::string& path);
// The subtitle text of the file; throws as readFileUTF8, and "not a text
// file" for control characters.
std::string parseSubtitleFile(const std::string& path, const std::string& ext);
std::string stripSubtitleBasic(std::string_view content, std::string_view ext);

}  // namespace pell
