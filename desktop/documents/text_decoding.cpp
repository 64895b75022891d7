// Text files as UTF-8: encoding detection and decoding.
#include "documents/text_decoding.h"

#include <iconv.h>
#include <uchardet/uchardet.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/utf8.h"

namespace pell {

namespace {

// ---- decoders -----------------------------------------------------------

// Whether the UTF-8 text holds a C1 control character (U+0080-U+009F): what
// a single-byte table gives for a byte it leaves undefined, or for 0x80-0x9F
// of an ISO-8859 set. Text has none.
bool holdsC1Control(std::string_view text) {
  for (size_t i = text.find('\xC2'); i != std::string_view::npos; i = text.find('\xC2', i + 1)) {
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Decodes the whole text or nothing (glibc iconv, for the legacy CJK
// encodings and UTF-16): any sequence the encoding does not define, a cut
// sequence at the end, or a C1 control character in the result (glibc's
// Big5-HKSCS and EUC-JP give them for stray bytes 0x80-0x9F, such as the
// curly quotes of Windows-1252) rejects it.
std::optional<std::string> decodeStrict(const std::string& bytes, const char* encoding) {
  iconv_t cd = ::iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t used = 0;
  bool ok = true;
  while (inLeft > 0) {
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    size_t r = ::iconv(cd, &in, &inLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL
    break;
  }
  if (ok) {
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    if (::iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) ok = false;
    used = out.size() - dstLeft;
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(used);
  if (!utf8::isValid(out) || holdsC1Control(out)) return std::nullopt;
  return out;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Decodes the whole text in an ICU single-byte table, or nothing when the
// table is missing, a byte is unmapped or the result holds C1 controls.
std::optional<std::string> decodeSingleByte(const std::string& bytes, const char* icuName) {
  UErrorCode err = U_ZERO_ERROR;
  Converter from(ucnv_open(icuName, &err));
  if (U_FAILURE(err)) return std::nullopt;
  ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  Converter to(ucnv_open("UTF-8", &err));
  if (U_FAILURE(err)) return std::nullopt;
  // One byte is one BMP character, at most 3 bytes of UTF-8: the output
  // starts at twice the input (Cyrillic, Greek, Hebrew) and grows as needed.
  std::string out(bytes.size() * 2 + 16, '\0');
  UChar pivot[1024];
  UChar* pivotSource = pivot;
  UChar* pivotTarget = pivot;
  const char* src = bytes.data();
  const char* const srcEnd = src + bytes.size();
  size_t used = 0;
  bool reset = true;
  for (;;) {
    char* dst = out.data() + used;
    err = U_ZERO_ERROR;
    ucnv_convertEx(to.get(), from.get(), &dst, out.data() + out.size(), &src, srcEnd, pivot, &pivotSource, &pivotTarget,
                   pivot + std::size(pivot), reset, true, &err);
    reset = false;
    used = static_cast<size_t>(dst - out.data());
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
    out.resize(out.size() * 2);
  }
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(used);
  if (holdsC1Control(out)) return std::nullopt;
  return out;
}

// ---- what the detector names ----------------------------------------------

// The script family of a single-byte code page, which decides how its
// decoding is judged to be prose.
enum class Script {
  Western,  // Windows-1252 and the ISO sets it extends
  Latin,    // other Latin-script pages (Central European, Turkish, Baltic, ...)
  Other,    // Cyrillic, Greek, Hebrew, Arabic, Thai
};

struct SingleByte {
  const char* detected;  // the detector's name, upper case
  const char* table;     // ICU's converter
  Script script;
  // For an ISO set: the Windows code page of the same script that extends
  // it, holding the set's letters where the set has them and printable signs
  // and letters in 0x80-0x9F, where the set has control characters.
  const char* windows;
};

const SingleByte kSingleByte[] = {
    {"WINDOWS-1250", "windows-1250", Script::Latin, nullptr},
    {"WINDOWS-1251", "windows-1251", Script::Other, nullptr},
    {"WINDOWS-1252", "windows-1252", Script::Western, nullptr},
    {"WINDOWS-1253", "windows-1253", Script::Other, nullptr},
    {"WINDOWS-1254", "windows-1254", Script::Latin, nullptr},
    {"WINDOWS-1255", "windows-1255", Script::Other, nullptr},
    {"WINDOWS-1256", "windows-1256", Script::Other, nullptr},
    {"WINDOWS-1257", "windows-1257", Script::Latin, nullptr},
    {"WINDOWS-1258", "windows-1258", Script::Latin, nullptr},
    {"ISO-8859-1", "ISO-8859-1", Script::Western, "windows-1252"},
    {"ISO-8859-2", "ISO-8859-2", Script::Latin, "windows-1250"},
    {"ISO-8859-3", "ISO-8859-3", Script::Latin, nullptr},
    {"ISO-8859-4", "ISO-8859-4", Script::Latin, nullptr},
    {"ISO-8859-5", "ISO-8859-5", Script::Other, nullptr},
    {"ISO-8859-6", "ISO-8859-6", Script::Other, nullptr},
    {"ISO-8859-7", "ISO-8859-7", Script::Other, "windows-1253"},
    {"ISO-8859-8", "ISO-8859-8", Script::Other, "windows-1255"},
    {"ISO-8859-9", "ISO-8859-9", Script::Latin, "windows-1254"},
    {"ISO-8859-10", "ISO-8859-10", Script::Latin, nullptr},
    {"ISO-8859-11", "windows-874", Script::Other, nullptr},
    {"TIS-620", "windows-874", Script::Other, nullptr},
    {"ISO-8859-13", "ISO-8859-13", Script::Latin, "windows-1257"},
    {"ISO-8859-15", "ISO-8859-15", Script::Western, "windows-1252"},
    // ICU has no ISO-8859-16 table; the detector names it for Romanian, whose
    // letters (ă â î ș ț) lie where Windows-1250 has them (ş ţ with a cedilla).
    {"ISO-8859-16", "windows-1250", Script::Latin, nullptr},
    // KOI8-U differs from KOI8-R only in eight box-drawing places of KOI8-R,
    // where it has Ukrainian and Belarusian letters: the detector names
    // KOI8-R for both, and Russian text reads the same in either.
    {"KOI8-R", "KOI8-U", Script::Other, nullptr},
    {"KOI8-U", "KOI8-U", Script::Other, nullptr},
    {"IBM866", "IBM866", Script::Other, nullptr},
};

constexpr const char* kWindows1252 = "windows-1252";

// The legacy CJK encodings in their fixed order, as glibc names the decoders
// that match the web's: Big5, GBK, GB18030, Shift JIS, EUC-JP, EUC-KR.
const char* const kCjkOrder[] = {"BIG5-HKSCS", "GB18030", "GB18030", "CP932", "EUC-JP", "CP949"};

// The detector's name for the bytes, upper case ("" when it has none).
std::string detectedName(const std::string& bytes) {
  std::string name;
  uchardet_t ud = uchardet_new();
  if (!ud) return name;
  if (uchardet_handle_data(ud, bytes.data(), bytes.size()) == 0) {
    uchardet_data_end(ud);
    name = uchardet_get_charset(ud);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  uchardet_delete(ud);
  return name;
}

// The glibc decoder of a CJK encoding the detector names, or nullptr.
const char* cjkDecoder(const std::string& name) {
  if (name == "BIG5" || name == "BIG5-HKSCS") return "BIG5-HKSCS";
  if (name == "GB18030" || name == "GBK" || name == "GB2312") return "GB18030";
  if (name == "SHIFT_JIS" || name == "SJIS" || name == "CP932" || name == "WINDOWS-31J") return "CP932";
  if (name == "EUC-JP") return "EUC-JP";
  if (name == "EUC-KR" || name == "UHC" || name == "CP949") return "CP949";
  return nullptr;
}

const SingleByte* singleByte(const std::string& name) {
  for (const SingleByte& s : kSingleByte)
    if (name == s.detected) return &s;
  return nullptr;
}

// ---- does a decoding read as prose ----------------------------------------

// At most this many characters are judged: enough to tell, and a large
// file's judgement stays cheap.
constexpr size_t kJudgedChars = size_t(1) << 16;

std::u32string judgedPrefix(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size() && out.size() < kJudgedChars;) {
    size_t len;
    out.push_back(utf8::decode(text, i, len));
    i += len;
  }
  return out;
}

bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters, and the marks that combine with them (Hebrew points, the tone
// marks of Windows-1258); not the ordinal indicators and the micro sign of
// Latin-1 (ª º µ), which stand beside numbers.
bool isLetter(char32_t c) {
  if (c < 0x80) return isAsciiLetter(c);
  if (c == 0xAA || c == 0xBA || c == 0xB5) return false;
  const auto cp = static_cast<UChar32>(c);
  const auto type = u_charType(cp);
  return u_isalpha(cp) || type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
}

// Typography that stands beside words: dashes, quotes, bullets and the
// ellipsis (U+2010-U+2044), the euro and trade mark signs.
bool isTypographic(char32_t c) { return (c >= 0x2010 && c <= 0x2044) || c == 0x20AC || c == 0x2122; }

// Signs of Latin-1 that stand beside words: the no-break space, ¡ £ § © «
// ® ° · » ¿.
bool isLatin1Sign(char32_t c) {
  static constexpr std::u32string_view kSigns = U"\u00A0\u00A1\u00A3\u00A7\u00A9\u00AB\u00AE\u00B0\u00B7\u00BB\u00BF";
  return kSigns.find(c) != std::u32string_view::npos;
}

bool isSign(char32_t c) { return isTypographic(c) || isLatin1Sign(c); }

size_t accentedLetters(const std::u32string& t) {
  return static_cast<size_t>(std::count_if(t.begin(), t.end(), [](char32_t c) { return c >= 0x80 && isLetter(c); }));
}

// The words that hold letters beyond ASCII, and how many of them are
// written as no word is: cases mixed inside ("ħjŻd"; lower case,
// capitalised and all capitals fit), or, where `ownLettersOnly`, letters of
// the page mixed with ASCII ones.
struct Words {
  size_t count = 0;
  size_t misfits = 0;
};

Words wordsBeyondAscii(const std::u32string& t, bool ownLettersOnly) {
  Words w;
  const size_t n = t.size();
  for (size_t i = 0; i < n;) {
    if (!isLetter(t[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    bool ascii = false, own = false;
    size_t upperAfterFirst = 0, lowerAfterFirst = 0;
    for (; end < n && isLetter(t[end]); ++end) {
      (t[end] < 0x80 ? ascii : own) = true;
      if (end == i) continue;
      upperAfterFirst += u_isupper(static_cast<UChar32>(t[end])) ? 1 : 0;
      lowerAfterFirst += u_islower(static_cast<UChar32>(t[end])) ? 1 : 0;
    }
    if (own) {
      ++w.count;
      const bool firstLower = u_islower(static_cast<UChar32>(t[i]));
      const bool casesFit = upperAfterFirst == 0 || (lowerAfterFirst == 0 && !firstLower);
      if (!casesFit || (ownLettersOnly && ascii)) ++w.misfits;
    }
    i = end;
  }
  return w;
}

// A stray misfit in a long text (a name in camel case, a symbol) is
// allowed; a short text must fit whole.
bool fewMisfits(size_t misfits, size_t words) { return misfits * 20 <= words; }

// Latin-script prose: its letters beyond ASCII sit inside words of ASCII
// letters, alone or a few side by side ("Núñez", "Grüße"; at most
// `longestRun`), or stand alone as words ("à"), and its signs stand alone or
// as a short run of typography ("…”"). A double-byte text read in a Latin
// table gives longer runs, most of them no letters, letters apart from any
// ASCII word or words of mixed case; a character standing alone between
// ASCII is no double-byte one. Text whose only characters beyond ASCII are
// typography ("It’s “fine” — €3") is prose too. Where no CJK encoding
// reads the text (`anySign`), other signs (£ ©) and texts without ASCII
// letters ("€3", "à") are prose too.
bool readsAsLatinProse(const std::u32string& t, size_t longestRun, bool anySign) {
  size_t high = 0, alone = 0, letters = 0;
  bool letterInWord = false, asciiLetters = false, typography = false;
  bool runsFit = true;
  const size_t n = t.size();
  const auto ascii = [&](size_t i) { return t[i] < 0x80; };
  const auto asciiLetterAt = [&](size_t i) { return i < n && isAsciiLetter(t[i]); };
  for (size_t i = 0; i < n; ++i) {
    if (ascii(i)) {
      asciiLetters = asciiLetters || isAsciiLetter(t[i]);
      continue;
    }
    ++high;
    typography = typography || isTypographic(t[i]);
    const bool prevAscii = i == 0 || ascii(i - 1);
    const bool nextAscii = i + 1 == n || ascii(i + 1);
    if (prevAscii && nextAscii) ++alone;
    if (isLetter(t[i])) {
      ++letters;
      if ((i > 0 && asciiLetterAt(i - 1)) || asciiLetterAt(i + 1)) letterInWord = true;
    }
    if (!prevAscii) continue;
    size_t end = i;
    while (end < n && !ascii(end)) ++end;
    const size_t len = end - i;
    bool runLetters = len <= longestRun, runTypography = len <= 3;
    for (size_t k = i; k < end; ++k) {
      runLetters = runLetters && isLetter(t[k]);
      runTypography = runTypography && isTypographic(t[k]);
    }
    const bool inWord = (i > 0 && asciiLetterAt(i - 1)) || asciiLetterAt(end);
    if (!(runLetters && (len == 1 || inWord)) && !(len == 1 && isSign(t[i])) && !runTypography) runsFit = false;
  }
  if (high == 0) return false;
  // Big5 reads a Latin-1 sign and an ASCII letter as one character ("§O").
  if (letters == 0) return runsFit && (anySign || (asciiLetters && typography));
  const Words words = wordsBeyondAscii(t, false);
  if (!fewMisfits(words.misfits, words.count)) return false;
  if (alone == high) return runsFit && (anySign || asciiLetters);
  return letterInWord && (alone * 2 >= high || runsFit);
}

// Prose of a script with letters of its own (Cyrillic, Greek, Hebrew, ...):
// its words are made of that script's letters alone, in lower case,
// capitalised or all in capitals, and what stands between them is
// punctuation. A double-byte text read in such a table mixes cases inside
// words, mixes them with ASCII letters, and yields symbols.
bool readsAsScriptProse(const std::u32string& t) {
  size_t symbols = 0;
  for (char32_t c : t) {
    const auto cp = static_cast<UChar32>(c);
    if (c >= 0x80 && !isLetter(c) && !u_ispunct(cp) && u_charType(cp) != U_CURRENCY_SYMBOL && !isSign(c) &&
        !utf8::isSpace(c))
      ++symbols;
  }
  const Words words = wordsBeyondAscii(t, true);
  return words.count > 0 && fewMisfits(words.misfits + symbols, words.count);
}

bool readsAsProse(const std::u32string& t, Script script, bool cjkRuledOut = false) {
  switch (script) {
    case Script::Western:
      // Short CJK texts are named Windows-1252 too.
      return readsAsLatinProse(t, 3, cjkRuledOut);
    case Script::Latin:
      // Central European words hold longer runs ("żółć", "Příliš").
      return readsAsLatinProse(t, 6, cjkRuledOut);
    case Script::Other: return readsAsScriptProse(t);
  }
  return false;
}

// Whether one of the legacy CJK encodings decodes the whole text.
bool decodesAsCjk(const std::string& bytes) {
  for (const char* encoding : kCjkOrder)
    if (decodeStrict(bytes, encoding)) return true;
  return false;
}

// Whether a word beyond ASCII has an odd length, which the character pairs
// of a double-byte encoding cannot give (where their second byte is ASCII,
// it is a letter or one of @[\]^_`{|}~, which end no word here).
bool holdsOddWord(const std::u32string& t) {
  size_t run = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] >= 0x80) {
      ++run;
      continue;
    }
    const bool wordEnd =
        i == t.size() || std::u32string_view(U" \t\r\n.,;:!?\"'()-").find(t[i]) != std::u32string_view::npos;
    if (run % 2 && wordEnd) return true;
    run = 0;
  }
  return false;
}

// A short text that a CJK encoding decodes as well is taken as single-byte
// text only with this many letters beyond ASCII (or, for a script of its
// own, a word of odd length): two or three CJK characters read in a
// single-byte table may look like a word or two.
constexpr size_t kSureLatinLetters = 3;
constexpr size_t kSureScriptLetters = 12;

bool singleByteBeyondDoubt(const std::string& bytes, const std::u32string& t, Script script) {
  const size_t letters = accentedLetters(t);
  if (script != Script::Other && letters >= kSureLatinLetters) return true;
  if (script == Script::Other && (letters >= kSureScriptLetters || holdsOddWord(t))) return true;
  return !decodesAsCjk(bytes);
}

// Letters of the Western languages (French, Spanish, Portuguese, Italian,
// German, Dutch, the Scandinavian ones) beyond ASCII.
bool isCommonWesternLetter(char32_t c) {
  static constexpr std::u32string_view kLetters = U"àáâãäåæçèéêëìíîïñòóôõöøùúûüÿœßÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÑÒÓÔÕÖØÙÚÛÜŸŒ";
  return kLetters.find(c) != std::u32string_view::npos;
}

// With this many letters beyond ASCII the detector's Latin code page is
// taken even where Windows-1252 reads Western letters: for fewer, the
// detector often names a Central European or Baltic page for Western text.
constexpr size_t kSureNamedLetters = 5;

// The text in a single-byte code page, when it reads as prose there (and,
// when short, is not rather CJK text).
std::optional<std::string> decodeAsProse(const std::string& bytes, const char* table, Script script) {
  std::optional<std::string> text = decodeSingleByte(bytes, table);
  if (!text) return std::nullopt;
  const std::u32string t = judgedPrefix(*text);
  if (!readsAsProse(t, script) || !singleByteBeyondDoubt(bytes, t, script)) return std::nullopt;
  return text;
}

// The text in the detector's single-byte code page, when it reads as prose.
// A Latin page other than the Western one gives way to Windows-1252 when
// that reads the text as Western prose, the text is short, and all its
// letters beyond ASCII are letters of the Western languages there (Polish
// "ą" is "¹" in Windows-1252, Turkish "ş" Icelandic "þ", Czech "š" stays
// "š").
std::optional<std::string> decodeNamed(const std::string& bytes, const SingleByte& page) {
  const bool c1Bytes = std::any_of(bytes.begin(), bytes.end(), [](char b) {
    return static_cast<unsigned char>(b) >= 0x80 && static_cast<unsigned char>(b) <= 0x9F;
  });
  const char* table = c1Bytes && page.windows ? page.windows : page.table;
  if (page.script == Script::Western) {
    // As Western text was always read: the detector names Windows-1252 and
    // ISO-8859-1 for short CJK texts, which the prose test alone tells apart.
    std::optional<std::string> text = decodeSingleByte(bytes, table);
    if (text && readsAsProse(judgedPrefix(*text), Script::Western)) return text;
    return std::nullopt;
  }
  std::optional<std::string> text = decodeAsProse(bytes, table, page.script);
  if (page.script == Script::Other) return text;
  std::optional<std::string> western = decodeSingleByte(bytes, kWindows1252);
  const std::u32string w = western ? judgedPrefix(*western) : std::u32string();
  if (!western || !readsAsProse(w, Script::Western)) return text;
  if (!text) return western;  // as Western text named a Latin page was always read
  const std::u32string named = judgedPrefix(*text);
  if (accentedLetters(named) >= kSureNamedLetters) return text;
  for (char32_t c : w)
    if (c >= 0x80 && isLetter(c) && !isCommonWesternLetter(c)) return text;
  return western;
}

}  // namespace

bool mostlyControlCharacters(std::string_view text) {
  size_t examined = 0, controls = 0;
  for (size_t i = 0; i < text.size() && examined < 4097; ++examined) {
    size_t len;
    char32_t cp = utf8::decode(text, i, len);
    if (cp < 0x20 && cp != '\n' && cp != '\r' && cp != '\t') ++controls;
    i += len;
  }
  return examined > 0 && static_cast<double>(controls) / static_cast<double>(examined) >= 0.05;
}

std::string decodeText(std::string bytes) {
  // UTF-16 by its byte order mark or, without one, by the zero bytes that
  // mostly-ASCII text has in every other position.
  const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF))) {
    if (auto wide = decodeStrict(bytes.substr(2), at(0) == 0xFF ? "UTF-16LE" : "UTF-16BE")) return std::move(*wide);
  } else if (bytes.size() >= 4 && bytes.size() % 2 == 0) {
    const size_t n = std::min<size_t>(bytes.size(), 8192);
    size_t zeroEven = 0, zeroOdd = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
      zeroEven += at(i) == 0;
      zeroOdd += at(i + 1) == 0;
    }
    const size_t units = n / 2;
    std::optional<std::string> wide;
    if (zeroOdd * 2 >= units && zeroEven * 10 <= zeroOdd) wide = decodeStrict(bytes, "UTF-16LE");
    else if (zeroEven * 2 >= units && zeroOdd * 10 <= zeroEven) wide = decodeStrict(bytes, "UTF-16BE");
    if (wide) return std::move(*wide);
  }
  if (utf8::isValid(bytes)) {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return bytes;
  }
  // The detector's answer first: the fixed order alone reads GB2312, EUC-JP
  // and EUC-KR text, and single-byte text, as Big5, which accepts most of
  // their byte pairs. Its single-byte answer for a short text is often
  // wrong, for CJK text too, so it is taken only when it reads as prose.
  const std::string name = detectedName(bytes);
  if (const char* cjk = cjkDecoder(name)) {
    if (auto out = decodeStrict(bytes, cjk)) return std::move(*out);
  } else if (const SingleByte* page = singleByte(name)) {
    if (auto out = decodeNamed(bytes, *page)) {
      log::debug("[decodeText] detected {}", name);
      return std::move(*out);
    }
  }
  for (const char* encoding : kCjkOrder) {
    if (auto out = decodeStrict(bytes, encoding)) return std::move(*out);
  }
  // Western prose, whatever the detector named (it names Mac and DOS pages
  // for some short Western texts).
  if (auto out = decodeSingleByte(bytes, kWindows1252);
      out && readsAsProse(judgedPrefix(*out), Script::Western, true)) {
    log::debug("[decodeText] detected {}, read as {}", name, kWindows1252);
    return std::move(*out);
  }
  log::debug("[decodeText] detected {}, no encoding fits", name);
  if (mostlyControlCharacters(bytes)) throw UndecodableText("not a text file");
  throw UndecodableText(std::string(kUnknownEncodingMessage));
}

}  // namespace pell
