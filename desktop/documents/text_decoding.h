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
//     few bytes (a stray Latin-1 letter, a cut character, a pasted Windows-
//     1252 paragraph), each invalid byte read as U+FFFD: at most one invalid
//     byte per three characters of more than one byte or, when the invalid
//     bytes stand alone, at most one per 200 bytes of the whole text or no
//     more than its characters of more than one byte when these are Latin
//     letters or typography.
//  3. The encoding the detector (uchardet, on a 64 KB sample: the start of
//     the text or, after a long ASCII start, from the line that holds the
//     first byte beyond ASCII on; every judgement reads that sample) names:
//     - Big5, GBK/GB2312/GB18030, Shift JIS, EUC-JP, EUC-KR, when the text
//       decodes strictly and reads as CJK text with common characters
//       (rule 4);
//     - a single-byte code page: Windows-1250 to -1258, ISO-8859-1 to -11,
//       -13, -15 and -16 (in its own table, with ș ț, unless bytes of
//       0x80-0x9F tell Windows-1250, with ş ţ in the same places),
//       TIS-620 (as Windows-874), KOI8-R (as KOI8-U, its superset for
//       text), KOI8-U and IBM866; an ISO-8859 set named for bytes that hold
//       0x80-0x9F is read in the Windows code page of its script (ISO-8859-6
//       in Windows-1256); Windows-1250 or ISO-8859-2 named without bytes of
//       0x80-0x9F gives way to the other where more of the other's words fit
//       one Central European language. Taken when the sample reads as prose of
//       that page's script (Thai by where its marks sit and its runs of
//       letters, Vietnamese composed to NFC and judged by its letters, the
//       zero-width non-joiner and direction marks as part of the writing, a
//       Hebrew or Arabic prefix on a Latin word allowed) and, when short, not
//       rather as CJK text. A Latin page other than the Western one is weighed
//       against Windows-1252: where neither reading's words all fit one
//       language of its page (by the letters beyond ASCII and how Western
//       languages spell grave accents, æ and ç) but another Latin page's
//       (Windows-1250, -1254, -1257, ISO-8859-3) do, that page; else the
//       reading more of whose words fit one language wins; where both fit
//       alike, ICU's detector decides by its letter statistics for the
//       Central European and Turkish pages when it is clear, else the text
//       is Western when two or more words hold letters beyond ASCII or it
//       has six words or more, and a heading of one such word is refused
//       (kUnknownEncodingMessage); for the Baltic pages and ISO-8859-3,
//       which ICU does not know, such a text is Western only when ICU is
//       clear about the Western reading or its letters beyond ASCII are
//       Albanian's alone (ë ç), else refused. A Western page named for text
//       with two or more words that fit no Western language, or whose words
//       do not all fit one language and which holds þ ð ý (Windows-1254's
//       ş ğ ı), is weighed the same way against the other Latin pages.
//  4. Big5, GBK, GB18030, Shift JIS, EUC-JP, EUC-KR in this order: the first
//     that decodes the whole text strictly and reads as CJK text: its
//     characters mostly of the common block of the set, few single ones
//     stuck in a Latin word (by a second byte that is an ASCII letter or
//     digit, between two Latin words, before a lower-case letter; a CJK
//     character beside a Latin word is no such one).
//  5. Windows-874, when the text reads as Thai.
//  6. Windows-1252, else ISO-8859-15, when the result reads as Western prose
//     (accented letters inside words; curly quotes, dashes, the ellipsis, the
//     euro sign, Latin-1 signs and the signs beside numbers such as º ² ½
//     beside them) whose words are those of the Western languages (another
//     Latin page as in rule 3 where two or more words fit none or þ ð ý
//     stand in words that do not all fit one language).
//  7. A CJK encoding of rule 4 with a stray byte or two (at most one per
//     1000 bytes and per ten CJK characters, each read as U+FFFD).
//  8. A CJK encoding of rule 4 whose text is signs and half-width katakana
//     alone.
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
