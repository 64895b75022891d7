#pragma once
// The bytes of a text file as UTF-8: the one place that decides a text file's
// encoding and decodes it, for every road that reads a text file (plain text,
// Markdown, subtitles and their basic reading, and the raw fallback after a
// conversion that answered nothing).
#include <stdexcept>
#include <string>
#include <string_view>

namespace pell {

// Thrown by decodeText when no encoding reads the bytes as text.
struct UndecodableText : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message of UndecodableText for bytes that are text in no encoding that
// could be recognised (as opposed to "not a text file").
inline constexpr std::string_view kUnknownEncodingMessage =
    "the text's encoding could not be recognised; save the file as UTF-8 and import it again";

// The bytes decoded to UTF-8, by the first rule that fits:
//  1. UTF-16 by its byte order mark or, without one, by its zero bytes.
//  2. UTF-8, without a leading byte order mark: valid, or valid but for a
//     few bytes (at most one invalid byte per three characters of more than
//     one byte: a stray Latin-1 letter, a cut character), each invalid byte
//     read as U+FFFD.
//  3. The encoding the detector (uchardet, on the first 64 KB) names:
//     - Big5, GBK/GB2312/GB18030, Shift JIS, EUC-JP, EUC-KR, when the text
//       decodes strictly and reads as CJK text (rule 4);
//     - a single-byte code page: Windows-1250 to -1258, ISO-8859-1 to -11,
//       -13, -15 and -16 (read as Windows-1250, whose Romanian letters lie
//       in the same places), TIS-620 (as Windows-874), KOI8-R (as KOI8-U,
//       its superset for text), KOI8-U and IBM866; an ISO-8859 set named
//       for bytes that hold 0x80-0x9F is read in the Windows code page of
//       its script. Taken when the start of the text reads as prose of that
//       page's script (Thai by where its marks sit, Vietnamese composed to
//       NFC and judged by its letters) and, when short, not rather as CJK
//       text. A Latin page other than the Western one is weighed against
//       Windows-1252: the reading more of whose words fit one language of
//       its page (by the letters beyond ASCII) wins; where both fit alike,
//       ICU's detector decides by its letter statistics for the Central
//       European and Turkish pages when it is clear, else the text is
//       Western when two or more words hold letters beyond ASCII, and a
//       heading of one such word is refused (kUnknownEncodingMessage).
//  4. Big5, GBK, GB18030, Shift JIS, EUC-JP, EUC-KR in this order: the first
//     that decodes the whole text strictly and reads as CJK text: its
//     characters mostly of the common block of the set, few single ones
//     stuck to an ASCII word (Western text with a curly quote or an accent
//     never is).
//  5. Windows-874, when the text reads as Thai.
//  6. Windows-1252, when the result reads as Western prose (accented letters
//     inside words; curly quotes, dashes, the ellipsis and the euro sign
//     beside them) whose words are those of the Western languages.
// In every single-byte page a byte the page leaves undefined is read as
// U+FFFD when there is at most one per 1000 bytes; more rule the page out.
// Throws UndecodableText when none fits: "not a text file" when the bytes
// are mostly control characters, else kUnknownEncodingMessage.
std::string decodeText(std::string bytes);

// True when 5 % or more of the first 4097 code points are control characters
// other than line feed, carriage return and tab: bytes that are no text.
// An invalid UTF-8 byte counts as one code point (not a control).
bool mostlyControlCharacters(std::string_view text);

}  // namespace pell
