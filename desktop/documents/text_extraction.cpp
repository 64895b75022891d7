// Text of documents.
#include "documents/text_extraction.h"

#include <cstring>
#include <new>
#include <unordered_set>

#include "base/fs.h"
#include "base/html_entities.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/subtitles.h"
#include "base/utf8.h"
#include "documents/conversion.h"
#include "documents/source_document.h"

namespace pell {

namespace {

// The text with every CR LF pair turned into LF (a copy only when needed).
std::string_view normalizeNewlines(std::string_view text, std::string& storage) {
  // Returns the input view itself when it has no CR LF, so storage is filled only when needed; the
  // result may point into storage, which must outlive it. A lone CR is kept.
  size_t pos = text.find("\r\n");
  if (pos == std::string_view::npos) return text;
  storage.clear();
  storage.reserve(text.size());
  size_t i = 0;
  while (pos != std::string_view::npos) {
    storage.append(text.substr(i, pos - i));
    storage.push_back('\n');
    i = pos + 2;
    pos = text.find("\r\n", i);
  }
  storage.append(text.substr(i));
  return storage;
}

// Calls fn(line) for every line of the text split at LF.
template <typename F>
void forEachLine(std::string_view text, F&& fn) {
  // A text ending in LF gives a last empty line, and an empty text gives one empty call: "a\nb\n"
  // calls fn with "a", "b" and "".
  size_t i = 0;
  for (;;) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      fn(text.substr(i));
      return;
    }
    fn(text.substr(i, nl - i));
    i = nl + 1;
  }
}

// A UTF-8 string never has more code points than bytes, so one within the limit in bytes needs no
// counting.
bool longerThanChars(std::string_view s, size_t limit) {
  if (s.size() <= limit) return false;
  return utf8::count(s) > limit;
}

// The separator goes only between lines; no lines give an empty string.
std::string joinLines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.append(sep);
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

// ---- segments -----------------------------------------------------------

std::vector<Segment> splitParagraphs(std::string_view input) {
  // The views collected in raw may point into storage, so they are copied into Segments before it
  // goes out of scope.
  std::string storage;
  const std::string_view text = normalizeNewlines(input, storage);
  // Paragraphs are contiguous ranges of the normalised text: their lines are
  // joined by the LF that separated them.
  std::vector<std::string_view> raw;
  const char* paraBegin = nullptr;
  const char* paraEnd = nullptr;
  // A paragraph spans from the start of its first non-blank line to the end of its last, so the
  // LFs between its lines stay in it; only its two ends are trimmed.
  auto flush = [&] {
    if (!paraBegin) return;
    raw.push_back(utf8::trimSpace(std::string_view(paraBegin, static_cast<size_t>(paraEnd - paraBegin))));
    paraBegin = paraEnd = nullptr;
  };
  forEachLine(text, [&](std::string_view line) {
    std::string_view t = utf8::trimSpace(line);
    if (t.empty()) {
      flush();
    } else if (t.front() == '#') {
      flush();
      raw.push_back(t);
    } else {
      // The untrimmed line's data is used so that the paragraph stays one contiguous range of
      // text.
      if (!paraBegin) paraBegin = line.data();
      paraEnd = line.data() + line.size();
    }
  });
  flush();

  std::vector<Segment> out;
  out.reserve(raw.size());
  for (std::string_view s : raw) {
    if (s.empty()) continue;
    // A paragraph holding "| --- |", as fixMarkdownTables writes separators, stays whole however
    // long, so a table is not cut at full stops in its cells; other paragraphs of at most 500
    // characters stay whole too.
    if (s.find("| --- |") != std::string_view::npos || !longerThanChars(s, kLongParagraphChars)) {
      out.push_back({std::string(s), "paragraph"});
      continue;
    }
    for (std::string& piece : splitBySentence(s)) out.push_back({std::move(piece), "paragraph"});
  }
  // Empty or all-blank input still gives one segment.
  if (out.empty()) out.push_back({"", "paragraph"});
  return out;
}

std::vector<std::string> splitBySentence(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  const size_t n = text.size();
  auto cut = [&](size_t end) {
    std::string_view p = utf8::trimSpace(text.substr(start, end - start));
    if (!p.empty()) pieces.push_back(p);
    start = end;
  };
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // An ASCII . ! or ? ends a piece only before a blank, a line feed or the end, so "3.14" stays
    // whole.
    if (c == '.' || c == '!' || c == '?') {
      ++i;
      if (i == n || text[i] == ' ' || text[i] == '\n') cut(i);
      continue;
    }
    // U+3002 ends a piece at once, with no blank needed after it.
    if (c == 0xE3 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) == 0x82) {  // U+3002
      i += 3;
      cut(i);
      continue;
    }
    if (c == 0xEF && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0xBC &&
        (static_cast<unsigned char>(text[i + 2]) == 0x81 || static_cast<unsigned char>(text[i + 2]) == 0x9F)) {
      i += 3;  // U+FF01, U+FF1F
      cut(i);
      continue;
    }
    // Multi-byte characters are stepped over whole, so their continuation bytes are never tested
    // as marks.
    i += c < 0x80 ? 1 : utf8::charLen(text, i);
  }
  // Whatever follows the last mark is the final piece; cut drops pieces that trim to nothing.
  cut(n);

  // A short piece goes back after the one before it with the blank or line
  // break that stood between them: words glued at a full stop are read out
  // as "dot" and change the stored text.
  std::vector<std::string> out;
  out.reserve(pieces.size());
  const char* prevEnd = nullptr;
  for (std::string_view p : pieces) {
    // At most 19 characters counts as short. Pieces are views into text, so the bytes from prevEnd
    // up to p are the blank or line break that stood between them. For "Hello there friend. Ok.
    // Next one is here." the pieces "Hello there friend.", "Ok." and "Next one is here." give
    // "Hello there friend. Ok." and "Next one is here."; a short first piece stays alone.
    if (!out.empty() && !longerThanChars(p, kShortPieceChars - 1)) {
      out.back().append(prevEnd, static_cast<size_t>(p.data() - prevEnd));
      out.back().append(p);
    } else {
      out.emplace_back(p);
    }
    prevEnd = p.data() + p.size();
  }
  return out;
}

// Each pass erases the first "![...](...)" span; a "![" with no "](" or ")" after it ends the loop
// and its text stays, giving false. "![a](x.png) ![b](y.png)" leaves one blank and gives true.
bool isImageOnlyParagraph(std::string_view input) {
  std::string s(utf8::trimSpace(input));
  if (s.empty()) return false;
  for (;;) {
    size_t a = s.find("![");
    if (a == std::string::npos) break;
    size_t b = s.find("](", a);
    if (b == std::string::npos) break;
    size_t c = s.find(')', b);
    if (c == std::string::npos) break;
    s.erase(a, c - a + 1);
  }
  return utf8::trimSpace(s).empty();
}

// The alternative text lies between "![" and "](", and the search resumes after the closing
// parenthesis.
std::string imageCaptions(std::string_view input) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t a = input.find("![", at);
    if (a == std::string_view::npos) break;
    size_t b = input.find("](", a);
    if (b == std::string_view::npos) break;
    size_t c = input.find(')', b);
    if (c == std::string_view::npos) break;
    std::string_view alt = utf8::trimSpace(input.substr(a + 2, b - a - 2));
    if (!alt.empty()) {
      if (!out.empty()) out += '\n';
      out.append(alt);
    }
    at = c + 1;
  }
  return out;
}

// ---- Markdown tables ----------------------------------------------------

std::vector<std::string> splitTableRow(std::string_view line) {
  // Splits at every bar, then drops a blank first and last piece, those outside the outer bars: "|
  // a | b |" gives " a " and " b ", untrimmed. A line without a bar is one cell.
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t bar = line.find('|', i);
    if (bar == std::string_view::npos) {
      parts.emplace_back(line.substr(i));
      break;
    }
    parts.emplace_back(line.substr(i, bar - i));
    i = bar + 1;
  }
  if (!parts.empty() && utf8::trimSpace(parts.front()).empty()) parts.erase(parts.begin());
  if (!parts.empty() && utf8::trimSpace(parts.back()).empty()) parts.pop_back();
  return parts;
}

// The line needs "---" somewhere and every cell may hold only dashes, colons and white space:
// "|:--:|---|" qualifies.
bool isSeparatorLine(std::string_view line) {
  std::string_view t = utf8::trimSpace(line);
  if (t.find("---") == std::string_view::npos) return false;
  for (const std::string& cell : splitTableRow(t)) {
    std::string rest;
    for (char c : cell)
      if (c != '-' && c != ':') rest.push_back(c);
    if (!utf8::trimSpace(rest).empty()) return false;
  }
  return true;
}

std::string buildSeparator(size_t count) {
  std::string out = "| ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += " | ";
    out += "---";
  }
  return out + " |";
}

// resize pads missing cells with empty ones and drops those beyond count: "a|b|c" with count 2
// gives "| a | b |".
std::string normalizeRow(std::string_view line, size_t count) {
  std::vector<std::string> cells = splitTableRow(line);
  cells.resize(count);
  std::string out = "| ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += " | ";
    out += utf8::trimSpace(cells[i]);
  }
  return out + " |";
}

// The width comes from the first separator line, else from the widest row; every separator line in
// the block is rebuilt at that width.
std::vector<std::string> normalizeTable(const std::vector<std::string>& lines) {
  size_t sep = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (isSeparatorLine(lines[i])) {
      sep = i;
      break;
    }
  size_t count = 0;
  if (sep < lines.size()) {
    count = splitTableRow(lines[sep]).size();
  } else {
    for (const auto& l : lines) count = std::max(count, splitTableRow(l).size());
  }
  // Padding every row to a width no real table has would make the output
  // grow with rows times columns (a 64 KB text became 384 MB): such a block
  // stays as it was.
  if (count == 0 || count > kMaxTableColumns) return lines;
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isSeparatorLine(lines[i])) {
      out.push_back(buildSeparator(count));
      continue;
    }
    out.push_back(normalizeRow(lines[i], count));
    // With no separator in the block, one is inserted after the first row, which becomes the
    // header.
    if (sep == lines.size() && i == 0) out.push_back(buildSeparator(count));
  }
  return out;
}

// A block is a run of lines that hold a bar anywhere, prose included; a line without one ends it.
// Lines are joined by LF again, so a final LF survives as a last empty line.
std::string fixMarkdownTables(std::string_view input) {
  std::string storage;
  const std::string_view text = normalizeNewlines(input, storage);
  std::vector<std::string> out;
  std::vector<std::string> block;
  auto endBlock = [&] {
    if (block.empty()) return;
    for (auto& l : normalizeTable(block)) out.push_back(std::move(l));
    block.clear();
  };
  forEachLine(text, [&](std::string_view line) {
    if (line.find('|') != std::string_view::npos) {
      block.emplace_back(line);
    } else {
      endBlock();
      out.emplace_back(line);
    }
  });
  endBlock();
  return joinLines(out, "\n");
}

// ---- extraction ---------------------------------------------------------

namespace {

const char* const kPlainExt[] = {".txt", ".md",   ".ini", ".cfg", ".conf", ".log", ".csv",  ".tsv", ".json",
                                 ".xml", ".yaml", ".yml", ".tex", ".rst",  ".org", ".adoc", ".rtf"};
const char* const kSubtitleExt[] = {".srt", ".vtt", ".ass", ".ssa", ".lrc"};
const char* const kConvertExt[] = {".doc", ".docx", ".epub", ".ppt", ".pptx", ".xls", ".xlsx", ".html", ".htm"};

template <size_t N>
bool oneOf(const std::string& ext, const char* const (&list)[N]) {
  for (const char* e : list)
    if (ext == e) return true;
  return false;
}

}  // namespace

// Built once, on first call, from the three lists and ".pdf": 17, 5, 1 and 9 extensions.
const std::set<std::string>& importableExtensions() {
  static const std::set<std::string> set = [] {
    std::set<std::string> s;
    for (const char* e : kPlainExt) s.insert(e);
    for (const char* e : kSubtitleExt) s.insert(e);
    s.insert(".pdf");
    for (const char* e : kConvertExt) s.insert(e);
    return s;
  }();
  return set;
}

// Comparison is exact, so ext must already be lower-cased with its dot, as lowerExtension gives
// it.
bool readsLocally(const std::string& ext) { return oneOf(ext, kPlainExt) || oneOf(ext, kSubtitleExt); }

// The backward scan stops at '/', so a dot in a folder name is not taken: "dir.v2/README" gives ""
// and "a/b.TXT" gives ".txt".
std::string lowerExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return utf8::toLower(path.substr(i - 1));
  }
  return "";
}

namespace {

// The local roads' text, refused when it is not text in any encoding
// (UndecodableText) or is mostly control characters.
std::string readTextFile(const std::string& path) {
  // decodeText already refuses undecodable bytes; this also refuses text that decoded but is
  // mostly control characters.
  std::string text = readFileUTF8(path);
  if (mostlyControlCharacters(text)) throw std::runtime_error("not a text file");
  return text;
}

}  // namespace

std::string readFileUTF8(const std::string& path) { return decodeText(readSourceDocument(path)); }

std::string stripSubtitleBasic(std::string_view input, std::string_view ext) {
  std::string storage;
  const std::string_view content = normalizeNewlines(input, storage);
  std::vector<std::string> taken;
  const bool timed = ext == ".srt" || ext == ".vtt";
  const bool ssa = ext == ".ass" || ext == ".ssa";
  const bool lrc = ext == ".lrc";
  // Extensions other than the five subtitle ones give empty text.
  if (!timed && !ssa && !lrc) return "";
  forEachLine(content, [&](std::string_view line) {
    if (timed) {
      std::string_view t = utf8::trimSpace(line);
      // Drops blank lines, timing lines, the WEBVTT header, NOTE lines and lines of digits alone
      // such as cue numbers.
      if (t.empty() || t.find("-->") != std::string_view::npos || t.substr(0, 6) == "WEBVTT" ||
          t.substr(0, 4) == "NOTE")
        return;
      if (t.find_first_not_of("0123456789") == std::string_view::npos) return;
      taken.emplace_back(t);
    } else if (ssa) {
      // Only Dialogue lines carry text; it is everything after the ninth comma, and a line with
      // fewer commas is dropped.
      if (line.substr(0, 9) != "Dialogue:") return;
      // At most 10 fields: the tenth keeps any further commas.
      size_t p = 0;
      for (int k = 0; k < 9; ++k) {
        size_t comma = line.find(',', p);
        if (comma == std::string_view::npos) return;
        p = comma + 1;
      }
      std::string text(line.substr(p));
      // Removes from the first '{' to the first '}' until one is missing or '}' comes first:
      // "{\i1}Hi{\i0}" gives "Hi".
      for (;;) {
        size_t open = text.find('{');
        size_t close = text.find('}');
        if (open == std::string::npos || close == std::string::npos || close < open) break;
        text.erase(open, close - open + 1);
      }
      std::string out;
      for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\\' && k + 1 < text.size() && (text[k + 1] == 'N' || text[k + 1] == 'n')) {
          out.push_back('\n');
          ++k;
        } else {
          out.push_back(text[k]);
        }
      }
      std::string_view t = utf8::trimSpace(out);
      if (!t.empty()) taken.emplace_back(t);
    } else {
      // Leading bracket tags such as timestamps are stripped one after another; a line of tags
      // alone is dropped.
      std::string_view t = utf8::trimSpace(line);
      while (!t.empty() && t.front() == '[') {
        size_t close = t.find(']');
        if (close == std::string_view::npos) break;
        t = utf8::trimSpace(t.substr(close + 1));
      }
      if (!t.empty()) taken.emplace_back(t);
    }
  });
  // Entries are parted by a blank line.
  return joinLines(taken, "\n\n");
}

std::string parseSubtitleFile(const std::string& path, const std::string& ext) {
  // One reading and decoding for the reader and the basic reading: a file
  // that is no text fails here, not as a reader failure.
  const std::string content = readTextFile(path);
  std::vector<subtitles::Cue> cues;
  try {
    cues = subtitles::read(content, ext);
  } catch (const std::exception& e) {
    log::debug("[subtitle] reader failed for {}: {}; using basic reading", JsonWriter::quoted(path), e.what());
    // The fallback reads the same decoded content, so a reader failure costs no second read.
    return stripSubtitleBasic(content, ext);
  }
  std::vector<std::string> taken;
  std::unordered_set<std::string> seen;
  for (const auto& cue : cues) {
    for (const auto& spans : cue.lines) {
      std::string joined;
      for (const auto& s : spans) joined += s;
      std::string text = html::unescape(utf8::trimSpace(joined));
      // ">> " is removed before ">>" so that the blank after a marker goes with it; markers
      // anywhere in the line are removed.
      for (const char* mark : {">> ", ">>"}) {
        size_t pos;
        const size_t len = std::strlen(mark);
        while ((pos = text.find(mark)) != std::string::npos) text.erase(pos, len);
      }
      std::string line(utf8::trimSpace(text));
      // A line whose trimmed text already appeared, in any cue, is left out; its first occurrence
      // stays.
      if (line.empty() || !seen.insert(line).second) continue;
      taken.push_back(std::move(line));
    }
  }
  return joinLines(taken, "\n\n");
}

std::string extractText(const std::string& path, const std::string& ocrLang, const ProgressFn& progress,
                        const SpeechServerSource& server, std::vector<int64_t>* skippedPages,
                        std::vector<std::string>* missingOcr) {
  const std::string ext = lowerExtension(path);
  log::debug("[extractText] file={} ext={} ocrLang={}", JsonWriter::quoted(path), JsonWriter::quoted(ext),
             JsonWriter::quoted(ocrLang));
  // Plain text and subtitles never reach the server.
  if (oneOf(ext, kPlainExt)) return readTextFile(path);
  if (oneOf(ext, kSubtitleExt)) return parseSubtitleFile(path, ext);
  if (ext == ".pdf") {
    std::string text;
    try {
      text = convertPDFPaged(
          server, path, ocrLang,
          [&](int done, int count) {
            // Pages map onto 0 to 90 percent in integers: 3 of 10 pages gives 27; no call when
            // count is 0.
            if (progress && count > 0) progress(done * 90 / count);
          },
          skippedPages, missingOcr);
    } catch (const fs::ReadError&) {
      throw;  // the source itself: its text names it already
    } catch (const std::bad_alloc&) {
      throw;  // said as such by the import
    } catch (const std::exception& e) {
      log::debug("[extractText] PDF paged convert failed: {}", e.what());
      throw std::runtime_error(std::string("failed to convert PDF: ") + e.what());
    }
    // An empty PDF result is an error; PDFs get no raw fallback.
    if (text.empty()) throw std::runtime_error("PDF conversion returned empty text");
    return fixMarkdownTables(text);
  }
  std::string text;
  try {
    // Every other extension, unknown ones included, goes to the server's conversion.
    text = convertViaServer(server, path);
  } catch (const fs::ReadError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    log::debug("[extractText] convert failed: {}", e.what());
    throw std::runtime_error(std::string("failed to convert file: ") + e.what());
  }
  if (!text.empty()) return fixMarkdownTables(text);
  // Raw fallback: accept the file itself when it reads as text.
  std::string raw;
  try {
    raw = readFileUTF8(path);
  } catch (const UndecodableText&) {
    throw std::runtime_error("unable to extract text from file");
  }
  if (raw.empty() || mostlyControlCharacters(raw)) throw std::runtime_error("unable to extract text from file");
  return raw;
}

}  // namespace pell
