// A small subtitle reader.
#include "base/subtitles.h"

#include <algorithm>
#include <cctype>

#include "base/utf8.h"

namespace pell::subtitles {

namespace {

// Cuts the text into lines without their line ends; the views point into `s`, so the content must
// outlive them until spansOf copies the text into strings.
std::vector<std::string_view> splitLines(std::string_view s) {
  // Text that starts with these three bytes has them dropped, so that a first line such as the
  // WebVTT header compares from its first real character.
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  std::vector<std::string_view> out = utf8::split(s, '\n');
  // A trailing '\r' is removed so that files with CRLF line ends give the same lines as files with
  // LF ends.
  for (std::string_view& line : out)
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits a line of SRT/WebVTT text into spans around markup: <i>, </b>,
// <font ...>, <v Name>, <c.cls>, <00:00:01.000>, and {\...} override blocks.
Line spansOf(std::string_view text) {
  Line spans;
  std::string cur;
  size_t i = 0;
  auto flush = [&] {
    if (!cur.empty()) spans.push_back(std::move(cur));
    cur.clear();
  };
  while (i < text.size()) {
    char c = text[i];
    // A '<' starts markup only when a letter, '/' or digit follows and a '>' closes it later on
    // the line; "a < b" or an unclosed "<i" stay text.
    if (c == '<' && i + 1 < text.size() && (isAlpha(text[i + 1]) || text[i + 1] == '/' || isDigit(text[i + 1]))) {
      size_t close = text.find('>', i + 1);
      if (close != std::string_view::npos) {
        // Each tag ends the current span, so "<i>Hi</i> there" gives the spans "Hi" and " there".
        flush();
        const std::string_view tag = text.substr(i + 1, close - i - 1);
        i = close + 1;
        // A ruby reading (<rt>) annotates the base text before it: the line is spoken with its base
        // text only. The reading ends at </rt>, or at </ruby> when its end tag is left out.
        if (tag == "rt" || tag.substr(0, 3) == "rt." || tag.substr(0, 3) == "rt ") {
          const size_t endRt = text.find("</rt>", i), endRuby = text.find("</ruby>", i);
          // After "</rt>" (5 bytes) when it comes first, else up to "</ruby>", which the next pass
          // drops as an ordinary tag; with neither, the rest of the line goes. A missing "</ruby>"
          // is npos, so a found "</rt>" always comes before it.
          if (endRt != std::string_view::npos && endRt < endRuby) i = endRt + 5;
          else i = endRuby == std::string_view::npos ? text.size() : endRuby;
        }
        continue;
      }
    }
    // Only a '{' directly followed by a backslash opens an override block; other braces and an
    // unclosed block stay text.
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '\\') {
      size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        flush();
        i = close + 1;
        continue;
      }
    }
    cur.push_back(c);
    ++i;
  }
  // A line with nothing between its tags yields no spans at all.
  flush();
  return spans;
}

// Blocks are runs of lines that are not blank (blank meaning spaces and tabs only); the timing
// values themselves are never parsed.
std::vector<Cue> readTimedBlocks(const std::vector<std::string_view>& lines, bool vtt) {
  std::vector<Cue> cues;
  size_t i = 0;
  if (vtt) {
    // Only the first six bytes are compared, so text may follow WEBVTT on the header line.
    if (lines.empty() || lines[0].substr(0, 6) != "WEBVTT") throw ReadError("webvtt: missing WEBVTT header");
    // The header block runs to the first blank line.
    while (i < lines.size() && !utf8::trimBlanks(lines[i]).empty()) ++i;
  }
  while (i < lines.size()) {
    while (i < lines.size() && utf8::trimBlanks(lines[i]).empty()) ++i;
    if (i >= lines.size()) break;
    size_t end = i;
    while (end < lines.size() && !utf8::trimBlanks(lines[end]).empty()) ++end;
    std::string_view first = utf8::trimBlanks(lines[i]);
    // WebVTT comment, style and region blocks carry no cue text, even when one of them holds
    // "-->".
    bool skip =
        vtt && (first.substr(0, 4) == "NOTE" || first.substr(0, 5) == "STYLE" || first.substr(0, 6) == "REGION");
    if (!skip) {
      size_t timing = i;
      while (timing < end && lines[timing].find("-->") == std::string_view::npos) ++timing;
      // A block without a timing line is dropped, while one whose timing line is its last still
      // gives a cue with no lines.
      if (timing < end) {
        Cue cue;
        for (size_t k = timing + 1; k < end; ++k) cue.lines.push_back(spansOf(lines[k]));
        cues.push_back(std::move(cue));
      }
    }
    i = end;
  }
  return cues;
}

// Only lines under an "[Events]" heading (in any case) are read; each Dialogue line gives one cue,
// and Comment and other lines are passed over.
std::vector<Cue> readSSA(const std::vector<std::string_view>& lines) {
  std::vector<std::string> format;
  std::vector<Cue> cues;
  bool inEvents = false;
  for (std::string_view raw : lines) {
    std::string_view line = utf8::trimBlanks(raw);
    if (!line.empty() && line.front() == '[') {
      inEvents = utf8::asciiLower(line) == "[events]";
      continue;
    }
    if (!inEvents) continue;
    // A Format line names the fields, lower-cased, so the Text column is found in any position; a
    // later Format replaces the earlier one.
    if (line.substr(0, 7) == "Format:") {
      format.clear();
      std::string_view rest = line.substr(7);
      size_t p = 0;
      // Running while p <= size keeps a final empty field: "Format: A," gives "a" and "".
      while (p <= rest.size()) {
        size_t comma = rest.find(',', p);
        if (comma == std::string_view::npos) comma = rest.size();
        format.push_back(utf8::asciiLower(utf8::trimBlanks(rest.substr(p, comma - p))));
        p = comma + 1;
      }
      continue;
    }
    if (line.substr(0, 9) != "Dialogue:") continue;
    // Without a Format line ten fields are assumed, with the text last at index 9.
    size_t fields = format.empty() ? 10 : format.size();
    size_t textIndex = fields - 1;
    for (size_t k = 0; k < format.size(); ++k)
      if (format[k] == "text") textIndex = k;
    std::string_view rest = line.substr(9);
    size_t p = 0;
    // Only the commas before the text field split the line, so commas inside the text stay:
    // "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello, world" skips nine commas and keeps
    // "Hello, world".
    for (size_t k = 0; k < textIndex; ++k) {
      size_t comma = rest.find(',', p);
      if (comma == std::string_view::npos) {
        p = std::string_view::npos;
        break;
      }
      p = comma + 1;
    }
    // A line with fewer commas than the text field's index gives no cue.
    if (p == std::string_view::npos) continue;
    std::string_view text = rest.substr(p);
    // Override blocks go; \N and \n break lines; \h is a hard space.
    std::string clean;
    for (size_t k = 0; k < text.size(); ++k) {
      // A closed {...} block is dropped whole by jumping to its '}'; an unclosed '{' is kept as
      // text.
      if (text[k] == '{') {
        size_t close = text.find('}', k);
        if (close != std::string_view::npos) {
          k = close;
          continue;
        }
      }
      if (text[k] == '\\' && k + 1 < text.size()) {
        char n = text[k + 1];
        if (n == 'N' || n == 'n') {
          clean.push_back('\n');
          ++k;
          continue;
        }
        if (n == 'h') {
          clean.push_back(' ');
          ++k;
          continue;
        }
      }
      clean.push_back(text[k]);
    }
    Cue cue;
    size_t s = 0;
    // Splits at each line break, so "a\Nb" gives two lines; an empty part gives a line with no
    // spans rather than one empty span.
    while (s <= clean.size()) {
      size_t nl = clean.find('\n', s);
      if (nl == std::string::npos) nl = clean.size();
      std::string part = clean.substr(s, nl - s);
      cue.lines.push_back(part.empty() ? Line{} : Line{part});
      s = nl + 1;
    }
    cues.push_back(std::move(cue));
  }
  return cues;
}

}  // namespace

// The extension is compared exactly, so the caller passes it lower-cased; an unknown one throws
// before anything is read.
std::vector<Cue> read(std::string_view content, std::string_view ext) {
  std::vector<Cue> cues;
  if (ext == ".srt") {
    cues = readTimedBlocks(splitLines(content), false);
  } else if (ext == ".vtt") {
    cues = readTimedBlocks(splitLines(content), true);
  } else if (ext == ".ass" || ext == ".ssa") {
    cues = readSSA(splitLines(content));
  } else {
    throw ReadError("unsupported subtitle format " + std::string(ext));
  }
  if (cues.empty()) throw ReadError("no subtitles found");
  return cues;
}

}  // namespace pell::subtitles
