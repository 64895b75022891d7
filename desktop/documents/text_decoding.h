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
//  1. UTF-16 by its byte order mark or, without one, by its zero bytes;
//     valid UTF-8 as it is, without a leading byte order mark.
//  2. The encoding the detector (uchardet) names, when the bytes decode in it
//     without an undefined byte or a control character of U+0080-U+009F and
//     the result reads as prose of that encoding's script:
//     - Big5, GBK/GB2312/GB18030, Shift JIS, EUC-JP, EUC-KR;
//     - a single-byte code page (through ICU): Windows-1250 to -1258,
//       ISO-8859-1 to -11, -13, -15 and -16 (read as Windows-1250, whose
//       Romanian letters lie in the same places), TIS-620 (as Windows-874),
//       KOI8-R (as KOI8-U, its superset for text), KOI8-U and IBM866.
//       An ISO-8859 set named for bytes that hold 0x80-0x9F (controls there,
//       printable signs and letters in Windows) is read in the Windows code
//       page of the same script. A short text that a CJK encoding decodes
//       too needs a few letters beyond ASCII (more for a non-Latin script,
//       or a word of odd length) to be taken as single-byte text. A Latin
//       page other than the Western one gives way to Windows-1252 for a
//       short text that Windows-1252 reads as Western prose with letters of
//       the Western languages only.
//  3. Windows-1252, when the result reads as Western prose (accented letters
//     inside words; curly quotes, dashes, the ellipsis and the euro sign
//     beside them).
//  4. Big5, GBK, GB18030, Shift JIS, EUC-JP, EUC-KR in this order: the first
//     that decodes the whole text strictly.
// Throws UndecodableText when none fits: "not a text file" when the bytes
// are mostly control characters, else kUnknownEncodingMessage.
std::string decodeText(std::string bytes);

// True when 5 % or more of the first 4097 code points are control characters
// other than line feed, carriage return and tab: bytes that are no text.
// An invalid UTF-8 byte counts as one code point (not a control).
bool mostlyControlCharacters(std::string_view text);

}  // namespace pell
