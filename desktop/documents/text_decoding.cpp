// Text files as UTF-8: encoding detection and decoding.
#include "documents/text_decoding.h"

#include <iconv.h>
#include <uchardet/uchardet.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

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
// encodings and UTF-16): any sequence the encoding does not define (but for
// `maxStray` bytes, each read as U+FFFD and counted in `strayCount`), a cut
// sequence at the end (unless `prefix`: the bytes are a sample cut from a
// longer text), or a C1 control character in the result (glibc's
// Big5-HKSCS and EUC-JP give them for stray bytes 0x80-0x9F, such as the
// curly quotes of Windows-1252) rejects it.
std::optional<std::string> decodeStrict(std::string_view bytes, const char* encoding, bool prefix = false,
                                        size_t maxStray = 0, size_t* strayCount = nullptr) {
  iconv_t cd = ::iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t used = 0, stray = 0;
  bool ok = true;
  while (inLeft > 0) {
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    size_t r = ::iconv(cd, &in, &inLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || out.size() - used < 4) {
      out.resize(out.size() * 2);
      continue;
    }
    if (prefix && errno == EINVAL) break;  // a sample cut inside a character
    // A byte no character starts with: U+FFFD, where a few are allowed.
    if (++stray > maxStray) {
      ok = false;
      break;
    }
    out.replace(used, 3, "\xEF\xBF\xBD");
    used += 3;
    ++in;
    --inLeft;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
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
  if (!utf8::isValid(out)) return std::nullopt;
  // glibc passes a stray byte of 0x80-0x9F through as a C1 control.
  for (size_t i = out.find('\xC2'); maxStray > 0 && i != std::string::npos; i = out.find('\xC2', i + 1)) {
    if (i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      if (++stray > maxStray) return std::nullopt;
      out.replace(i, 2, "\xEF\xBF\xBD");
    }
  }
  if (holdsC1Control(out)) return std::nullopt;
  if (strayCount) *strayCount = stray;
  return out;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A single-byte code page as the table of its 256 characters, read once from
// ICU. A byte the page leaves undefined, or defines as a C1 control
// character (0x80-0x9F of an ISO-8859 set), is no character of text.
struct ByteTable {
  std::array<char32_t, 256> cp{};
  std::array<bool, 256> defined{};
};

const ByteTable* byteTable(const char* icuName) {
  // ICU's tables, else glibc's.
  static std::mutex mutex;
  static std::map<std::string, std::optional<ByteTable>> tables;
  std::lock_guard lock(mutex);
  auto [it, added] = tables.try_emplace(icuName);
  if (added) {
    UErrorCode err = U_ZERO_ERROR;
    Converter from(ucnv_open(icuName, &err));
    if (U_SUCCESS(err)) {
      ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
      ByteTable table;
      for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        UChar out[4];
        err = U_ZERO_ERROR;
        ucnv_resetToUnicode(from.get());
        const int32_t n = ucnv_toUChars(from.get(), out, 4, &byte, 1, &err);
        if (U_FAILURE(err) || n != 1 || (out[0] >= 0x80 && out[0] <= 0x9F)) continue;
        table.cp[b] = out[0];
        table.defined[b] = true;
      }
      it->second = table;
    } else if (iconv_t cd = ::iconv_open("UTF-32LE", icuName); cd != reinterpret_cast<iconv_t>(-1)) {
      // A set ICU lacks (ISO-8859-16), from glibc.
      ByteTable table;
      for (int b = 0; b < 256; ++b) {
        char byte = static_cast<char>(b);
        char32_t cp = 0;
        char* in = &byte;
        char* dst = reinterpret_cast<char*>(&cp);
        size_t inLeft = 1, dstLeft = sizeof cp;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (::iconv(cd, &in, &inLeft, &dst, &dstLeft) == static_cast<size_t>(-1) || dstLeft != 0) continue;
        if (cp >= 0x80 && cp <= 0x9F) continue;
        table.cp[b] = cp;
        table.defined[b] = true;
      }
      ::iconv_close(cd);
      it->second = table;
    }
  }
  return it->second ? &*it->second : nullptr;
}

// Whether a byte of 0x80-0x9F occurs: control characters in an ISO-8859
// set, printable signs and letters in the Windows page of its script.
bool holdsC1Bytes(std::string_view bytes) {
  // Eight bytes at a time: a byte is 0x80-0x9F when its top three bits are
  // 100, that is when (byte & 0xE0) ^ 0x80 is zero.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    const uint64_t x = (word & (kOnes * 0xE0)) ^ kHigh;
    if ((x - kOnes) & ~x & kHigh) return true;
  }
  for (; i < bytes.size(); ++i)
    if ((static_cast<unsigned char>(bytes[i]) & 0xE0) == 0x80) return true;
  return false;
}

// A text may hold one byte its code page leaves undefined (a stray byte, a
// character pasted from elsewhere) per this many bytes, read as U+FFFD;
// more tell a wrong code page.
constexpr size_t kBytesPerUndefined = 1000;

// A UTF-8 text with few valid characters beyond ASCII may hold one stray
// byte per this many bytes.
constexpr size_t kBytesPerStrayUtf8 = 200;

bool fewUndefined(size_t undefined, size_t size) { return undefined * kBytesPerUndefined <= size; }

// The bytes in the table as UTF-8, an undefined byte as U+FFFD (counted
// in `undefined`). Windows-1258 writes Vietnamese tone marks as combining
// characters after the letter; `compose` joins them to it (NFC), as the
// text was written.
std::string decodeTable(std::string_view bytes, const ByteTable& table, bool compose, size_t* undefined = nullptr) {
  std::array<std::array<char, 4>, 256> enc{};
  std::array<unsigned char, 256> len{};
  for (int b = 0; b < 256; ++b) {
    std::string one;
    utf8::append(one, table.defined[b] ? table.cp[b] : utf8::kReplacement);
    std::copy(one.begin(), one.end(), enc[b].begin());
    len[b] = static_cast<unsigned char>(one.size());
  }
  bool asciiSame = true;
  for (char32_t b = 0; b < 0x80; ++b) asciiSame = asciiSame && table.defined[b] && table.cp[b] == b;
  // Decoded through a small buffer, eight bytes at a time: eight ASCII bytes
  // are copied as they are; otherwise every character is written as four
  // bytes and the buffer advanced by its length. The reserve only claims
  // address space.
  std::string out;
  out.reserve(bytes.size() * 3 + 16);
  std::array<char, 1 << 14> buffer;
  char* dst = buffer.data();
  char* const flushAt = buffer.data() + buffer.size() - 8 * 4;
  size_t bad = 0;
  const char* src = bytes.data();
  const char* const end = src + bytes.size();
  const auto put = [&](unsigned char b) {
    std::memcpy(dst, enc[b].data(), 4);
    dst += len[b];
    bad += table.defined[b] ? 0 : 1;
  };
  while (src < end) {
    if (dst >= flushAt) {
      out.append(buffer.data(), dst);
      dst = buffer.data();
    }
    if (end - src < 8) {
      put(static_cast<unsigned char>(*src++));
      continue;
    }
    uint64_t word;
    std::memcpy(&word, src, 8);
    if (asciiSame && (word & 0x8080808080808080ull) == 0) {
      std::memcpy(dst, src, 8);
      dst += 8;
    } else {
      for (int k = 0; k < 8; ++k) put(static_cast<unsigned char>(src[k]));
    }
    src += 8;
  }
  out.append(buffer.data(), dst);
  if (undefined) *undefined = bad;
  if (!compose) return out;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return out;
  const icu::UnicodeString composed = nfc->normalize(icu::UnicodeString::fromUTF8(out), err);
  if (U_FAILURE(err)) return out;
  std::string text;
  composed.toUTF8String(text);
  return text;
}

// UTF-8 but for a few bytes (a character pasted in from a single-byte page,
// a cut character, two files joined): at most one invalid byte for every
// three characters of more than one byte or, where the text holds such
// characters at all and nearly all invalid bytes stand alone (a Latin-1
// letter or a Windows-1252 paragraph pasted into English), at most one per
// 200 bytes of the whole text, or no more than its characters of more than
// one byte when these are Latin letters or typography. Text in a
// single-byte page forms few valid sequences beside its invalid bytes, of
// other scripts ("ß“" is U+07D3), each alone: where all of them are such,
// it is no UTF-8; CJK text in a legacy encoding forms few,
// and its invalid bytes come in pairs.
// The script of a character that a Western capital Ü Ý Þ or ß and the
// sign after it form in UTF-8 (Syriac, Thaana, N'Ko, Samaritan: "ß”" is
// "ߔ"), or USCRIPT_INVALID_CODE.
UScriptCode strayScript(char32_t c) {
  if (c < 0x0700 || c >= 0x0800) return USCRIPT_INVALID_CODE;
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &err);
  if (U_FAILURE(err) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED) return USCRIPT_INVALID_CODE;
  return script;
}

// Whether every character beyond ASCII of a valid UTF-8 text is such a
// character, none beside another of its script: "Gauß–Jordan" in
// Windows-1252 is valid UTF-8 ("Gauߖ Jordan").
bool onlyStrayScript(std::string_view bytes) {
  UScriptCode lastScript = USCRIPT_INVALID_CODE;
  size_t lastEnd = 0, count = 0;
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    const UScriptCode script = strayScript(utf8::decode(bytes, i, len));
    if (script == USCRIPT_INVALID_CODE || (lastEnd == i && lastScript == script)) return false;
    lastScript = script;
    lastEnd = i + len;
    i += len;
    ++count;
  }
  return count > 0;
}

bool mostlyUtf8(std::string_view bytes) {
  size_t invalid = 0, paired = 0, multi = 0;
  bool lastInvalid = false, latinOrTypography = true;
  // Whether every character of more than one byte is of a script of its
  // own (not Latin, not signs) with no letter of that script beside it: a
  // Western letter and the sign after it ("ß”" is N'Ko "ߔ", "ß–" "ߖ").
  bool allStrayScript = true;
  UScriptCode lastScript = USCRIPT_INVALID_CODE;
  size_t lastEnd = 0;
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      lastInvalid = false;
      ++i;
      continue;
    }
    size_t len;
    const char32_t c = utf8::decode(bytes, i, len);
    if (c == utf8::kReplacement && len == 1) {
      // Past a thousand invalid bytes that outnumber the valid characters
      // the answer is no; a large single-byte file is not read to its end.
      if (++invalid > 1024 && invalid * 3 > multi) return false;
      paired += lastInvalid ? 1 : 0;
      lastInvalid = true;
    } else {
      ++multi;
      lastInvalid = false;
      latinOrTypography = latinOrTypography && (c < 0x250 || (c >= 0x2000 && c < 0x20D0));
      if (allStrayScript) {
        const UScriptCode script = strayScript(c);
        allStrayScript = script != USCRIPT_INVALID_CODE && !(lastEnd == i && lastScript == script);
        lastScript = script;
        lastEnd = i + len;
      }
    }
    i += len;
  }
  if (multi == 0 || (invalid > 0 && allStrayScript)) return false;
  if (invalid * 3 <= multi) return true;
  if (paired * 2 > invalid) return false;
  return invalid * kBytesPerStrayUtf8 <= bytes.size() || (invalid <= multi && latinOrTypography);
}

// ---- what the detector names ----------------------------------------------

// The languages written in a family of code pages, whose letters decide
// between two Latin pages and how the single-byte text is judged.
enum class Family {
  Western,     // Windows-1252 and the ISO sets it extends
  Central,     // Central European: Windows-1250, ISO-8859-2, -16
  Baltic,      // Windows-1257, ISO-8859-4, -10, -13
  Turkish,     // Windows-1254, ISO-8859-9
  South,       // ISO-8859-3: Maltese, Esperanto
  Vietnamese,  // Windows-1258
  Thai,        // Windows-874
  Other,       // Cyrillic, Greek, Hebrew, Arabic
};

struct SingleByte {
  const char* detected;  // the detector's name, upper case
  const char* table;     // ICU's converter
  Family family;
  // For an ISO set: the Windows code page of the same script that extends
  // it, holding the set's letters where the set has them and printable signs
  // and letters in 0x80-0x9F, where the set has control characters.
  const char* windows;
};

const SingleByte kSingleByte[] = {
    {"WINDOWS-1250", "windows-1250", Family::Central, nullptr},
    {"WINDOWS-1251", "windows-1251", Family::Other, nullptr},
    {"WINDOWS-1252", "windows-1252", Family::Western, nullptr},
    {"WINDOWS-1253", "windows-1253", Family::Other, nullptr},
    {"WINDOWS-1254", "windows-1254", Family::Turkish, nullptr},
    {"WINDOWS-1255", "windows-1255", Family::Other, nullptr},
    {"WINDOWS-1256", "windows-1256", Family::Other, nullptr},
    {"WINDOWS-1257", "windows-1257", Family::Baltic, nullptr},
    {"WINDOWS-1258", "windows-1258", Family::Vietnamese, nullptr},
    {"ISO-8859-1", "ISO-8859-1", Family::Western, "windows-1252"},
    {"ISO-8859-2", "ISO-8859-2", Family::Central, "windows-1250"},
    {"ISO-8859-3", "ISO-8859-3", Family::South, nullptr},
    {"ISO-8859-4", "ISO-8859-4", Family::Baltic, nullptr},
    {"ISO-8859-5", "ISO-8859-5", Family::Other, nullptr},
    // Windows-1256 is no superset of ISO-8859-6, but Arabic text with bytes
    // 0x80-0x9F is in it (Persian گ پ چ ژ and the zero-width non-joiner).
    {"ISO-8859-6", "ISO-8859-6", Family::Other, "windows-1256"},
    {"ISO-8859-7", "ISO-8859-7", Family::Other, "windows-1253"},
    {"ISO-8859-8", "ISO-8859-8", Family::Other, "windows-1255"},
    {"ISO-8859-9", "ISO-8859-9", Family::Turkish, "windows-1254"},
    {"ISO-8859-10", "ISO-8859-10", Family::Baltic, nullptr},
    {"ISO-8859-11", "windows-874", Family::Thai, nullptr},
    {"TIS-620", "windows-874", Family::Thai, nullptr},
    {"ISO-8859-13", "ISO-8859-13", Family::Baltic, "windows-1257"},
    {"ISO-8859-15", "ISO-8859-15", Family::Western, "windows-1252"},
    // ICU has no ISO-8859-16 table; the detector names it for Romanian, whose
    // letters (ă â î ș ț) lie where Windows-1250 has them (ş ţ with a cedilla):
    // bytes of 0x80-0x9F tell Windows-1250.
    {"ISO-8859-16", "windows-1250", Family::Central, nullptr},
    // KOI8-U differs from KOI8-R only in eight box-drawing places of KOI8-R,
    // where it has Ukrainian and Belarusian letters: the detector names
    // KOI8-R for both, and Russian text reads the same in either.
    {"KOI8-R", "KOI8-U", Family::Other, nullptr},
    {"KOI8-U", "KOI8-U", Family::Other, nullptr},
    {"IBM866", "IBM866", Family::Other, nullptr},
};

constexpr SingleByte kWindows1252{"WINDOWS-1252", "windows-1252", Family::Western, nullptr};
constexpr SingleByte kWindows874{"WINDOWS-874", "windows-874", Family::Thai, nullptr};
constexpr SingleByte kWindows1250{"WINDOWS-1250", "windows-1250", Family::Central, nullptr};
constexpr SingleByte kWindows1254{"WINDOWS-1254", "windows-1254", Family::Turkish, nullptr};
constexpr SingleByte kWindows1257{"WINDOWS-1257", "windows-1257", Family::Baltic, nullptr};
constexpr SingleByte kIso8859_3{"ISO-8859-3", "ISO-8859-3", Family::South, nullptr};

// The legacy CJK encodings in their fixed order, as glibc names the decoders
// that match the web's: Big5, GBK, GB18030, Shift JIS, EUC-JP, EUC-KR.
const char* const kCjkOrder[] = {"BIG5-HKSCS", "GB18030", "GB18030", "CP932", "EUC-JP", "CP949"};

// The detector's name for the bytes, upper case ("" when it has none).
std::string detectedName(std::string_view bytes) {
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

// Signs of Latin-1 that stand beside a number: the ordinal indicators, the
// superscript digits, the fractions, ± × and µ ("5º", "2ª", "80 m²",
// "½ l"), or after the "m" of a unit of area or volume ("m²", "cm³"). In a
// word they are another page's letters read in Latin-1 ("ba³" for "bał").
bool standsByNumber(const std::u32string& t, size_t i) {
  static constexpr std::u32string_view kSigns = U"\u00AA\u00BA\u00B9\u00B2\u00B3\u00BC\u00BD\u00BE\u00B1\u00D7\u00B5";
  if (kSigns.find(t[i]) == std::u32string_view::npos) return false;
  const auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  const auto letter = [&](size_t k) { return k < t.size() && isLetter(t[k]); };
  if ((i > 0 && digit(i - 1)) || digit(i + 1)) return !letter(i + 1) || t[i] == 0xAA || t[i] == 0xBA;
  const bool power = t[i] == 0xB2 || t[i] == 0xB3;
  return power && i > 0 && t[i - 1] == 'm' &&
         (i < 2 || !letter(i - 2) || t[i - 2] == 'c' || t[i - 2] == 'k' || t[i - 2] == 'd') && !letter(i + 1);
}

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
      // Hebrew and Arabic write a prefix of a letter or two onto a Latin
      // word ("בWindows").
      size_t prefix = i;
      while (prefix < end && t[prefix] >= 0x0590 && t[prefix] <= 0x06FF) ++prefix;
      const bool prefixed =
          prefix > i && prefix - i <= 2 && std::all_of(t.begin() + prefix, t.begin() + end, isAsciiLetter);
      const auto latinCasesFit = [&] {
        bool lowerSeen = false;
        for (size_t k = prefix + 1; k < end; ++k) lowerSeen = lowerSeen || (t[k] >= 'a' && t[k] <= 'z');
        for (size_t k = prefix + 1; k < end; ++k)
          if (lowerSeen && t[k] >= 'A' && t[k] <= 'Z') return false;
        return true;
      };
      if (prefixed ? !latinCasesFit() : (!casesFit || (ownLettersOnly && ascii))) ++w.misfits;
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
    // Letters may have typography on either side ("café’s", "“Élan").
    size_t first = i, last = end;
    while (first < last && last - first > 1 && isTypographic(t[first])) ++first;
    while (last > first && last - first > 1 && isTypographic(t[last - 1])) --last;
    const size_t core = last - first;
    bool runLetters = core <= longestRun && first - i <= 3 && end - last <= 3, runTypography = len <= 3;
    for (size_t k = i; k < end; ++k) runTypography = runTypography && isTypographic(t[k]);
    for (size_t k = first; k < last; ++k) runLetters = runLetters && isLetter(t[k]);
    const bool inWord = (i > 0 && asciiLetterAt(i - 1)) || asciiLetterAt(end);
    if (!(runLetters && (core == 1 || inWord)) && !(len == 1 && (isSign(t[i]) || standsByNumber(t, i))) &&
        !runTypography)
      runsFit = false;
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
  // A table drawn in box-drawing characters (which the DOS and KOI8 pages
  // hold) stands apart from the words; letters read in the wrong page give
  // them inside words.
  const auto drawing = [&](size_t i) {
    const auto letterAt = [&](size_t k) { return k < t.size() && isLetter(t[k]); };
    return t[i] >= 0x2500 && t[i] <= 0x257F && !(i > 0 && letterAt(i - 1)) && !letterAt(i + 1);
  };
  for (size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    if (drawing(i)) continue;
    const auto cp = static_cast<UChar32>(c);
    // The zero-width non-joiner inside Persian words ("می‌خوانم") and the
    // direction marks around Latin words are part of the writing.
    const bool joinerOrMark = c >= 0x200C && c <= 0x200F;
    if (c >= 0x80 && !isLetter(c) && !u_ispunct(cp) && u_charType(cp) != U_CURRENCY_SYMBOL && !isSign(c) &&
        !utf8::isSpace(c) && !joinerOrMark)
      ++symbols;
  }
  const Words words = wordsBeyondAscii(t, true);
  return words.count > 0 && fewMisfits(words.misfits + symbols, words.count);
}

// ---- the languages of a Latin page ---------------------------------------

// A language by its letters beyond ASCII, in lower case.
struct Language {
  std::u32string_view letters;
  std::string_view codes;  // the ISO 639-1 codes ICU's detector may name for it
  // The vowels that may follow its letters with a grave accent and æ, and
  // whether its ç may stand before a consonant: in the Western languages,
  // none ("très", "più", Icelandic "læsa"; "èu" may end a word) but in
  // compounds (Danish "træagtigt"), Catalan's imperfect ("dèiem") and
  // Gaelic's diphthongs ("dèidh", "sìos"), and never ("façon", Catalan
  // "feliç") but in Albanian. Central European and Baltic letters read in
  // Windows-1252 give such words ("oznaèava" for "označava", "æi" for
  // Esperanto "ĉi", "transformçt" for Latvian "transformēt").
  std::u32string_view afterGrave = U"aeiou";
  bool cedillaBeforeConsonant = true;
};

constexpr Language kWesternLanguages[] = {
    {U"", "en", U"", false},                 // English
    {U"àâçéèêëîïôœùûüÿ", "fr", U"", false},  // French (æ only in Latin loans)
    {U"áéíñóúü", "es", U"", false},          // Spanish, Galician, Basque
    {U"áàâãçéêíóôõú", "pt", U"", false},     // Portuguese
    {U"àèéìíîòóùú", "it", U"", false},       // Italian
    {U"àçèéíïòóúü", "", U"i", false},        // Catalan ("dèiem", "fèiem")
    {U"äöüß", "de", U"", false},             // German
    {U"áàéèëïíóöúüêô", "nl", U"", false},    // Dutch
    {U"æøåéóô", "da no", U"aeiou", false},   // Danish, Norwegian
    {U"åäöéšž", "sv", U"", false},           // Swedish, Finnish
    {U"áðéíóúýþæö", "", U"", false},         // Icelandic
    {U"áðíóúýæø", "", U"", false},           // Faroese
    {U"çë", "", U"", true},                  // Albanian
    {U"äöõüšž", "", U"", false},             // Estonian
    {U"áäéèêëíîïóôöúûü", "", U"", false},    // Afrikaans
    {U"áéíóúàèìòù", "", U"io", false},       // Irish, Scottish Gaelic ("Thàinig", "sìos")
    {U"àáçèéíïòóúü", "", U"u", false},       // Occitan
};
constexpr Language kCentralLanguages[] = {
    {U"ąćęłńóśźż", "pl"},        // Polish
    {U"áčďéěíňóřšťúůýž", "cs"},  // Czech
    {U"áäčďéíĺľňóôŕšťúýž", ""},  // Slovak
    {U"áéíóöőúüű", "hu"},        // Hungarian
    {U"čćđšž", ""},              // Croatian, Bosnian, Serbian, Slovenian
    {U"ăâîșțşţ", "ro"},          // Romanian
    {U"çë", ""},                 // Albanian
    {U"äöüß", "de"},             // German
};
constexpr Language kBalticLanguages[] = {
    {U"ąčęėįšųūž", ""},    // Lithuanian
    {U"āčēģīķļņšūž", ""},  // Latvian
    {U"äöõüšž", ""},       // Estonian
    {U"áčđŋšŧž", ""},      // Northern Sami
};
constexpr Language kTurkishLanguages[] = {
    {U"çğıöşüâîû", "tr"},  // Turkish
    {U"çêîşû", ""},        // Kurdish
};
constexpr Language kSouthLanguages[] = {
    {U"ċġħżàèìòù", ""},  // Maltese
    {U"ĉĝĥĵŝŭ", ""},     // Esperanto
};
// Vietnamese letters beyond ASCII: the vowels with their marks (U+1EA0-
// U+1EF9 and those Latin-1 and Latin Extended-A hold) and đ.
constexpr Language kVietnamese[] = {
    {U"àáâãèéêìíòóôõùúýăđĩũơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ", ""},
};

std::span<const Language> languagesOf(Family family) {
  switch (family) {
    case Family::Western: return kWesternLanguages;
    case Family::Central: return kCentralLanguages;
    case Family::Baltic: return kBalticLanguages;
    case Family::Turkish: return kTurkishLanguages;
    case Family::South: return kSouthLanguages;
    case Family::Vietnamese: return kVietnamese;
    case Family::Thai:
    case Family::Other: break;
  }
  return {};
}

// How the words beyond ASCII of a Latin-script text read in the languages
// of a page: a word fits a language when each of its characters beyond
// ASCII is one of that language's letters and its cases fit (lower case,
// capitalised or all capitals). `best` counts the words that fit the one
// language most of them fit, `anyLanguage` those that fit some language. A
// sign inside a word ("rodz¹", Polish "rodzą" read in Windows-1252) fits
// none; U+FFFD, an undefined byte, stands between words.
struct LanguageFit {
  size_t words = 0;
  size_t best = 0;
  size_t anyLanguage = 0;
  std::vector<size_t> perLanguage;

  // Whether the language named by its code is one the most words fit.
  bool bestFor(std::span<const Language> languages, std::string_view code) const {
    for (size_t l = 0; l < languages.size(); ++l) {
      for (std::string_view rest = languages[l].codes; !rest.empty();) {
        const size_t space = rest.find(' ');
        if (rest.substr(0, space) == code && perLanguage[l] == best) return true;
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      }
    }
    return false;
  }
};

bool isWordChar(char32_t c) {
  if (c < 0x80) return isAsciiLetter(c);
  if (c == 0xAA || c == 0xBA || c == 0xB5) return false;  // ª º µ stand beside numbers
  const auto cp = static_cast<UChar32>(c);
  return c != utf8::kReplacement && !isSign(c) && !u_ispunct(cp) && !utf8::isSpace(c);
}

LanguageFit languageFit(const std::u32string& t, std::span<const Language> languages) {
  LanguageFit fit;
  std::vector<size_t> fits(languages.size(), 0);
  std::u32string lower;
  const size_t n = t.size();
  // A Latin-1 sign between two letters is another page's letter ("du¿o" for
  // Polish "dużo"): the word holds it, and fits no language.
  const auto wordChar = [&](size_t k) {
    if (isLatin1Sign(t[k]) && t[k] != 0xB7 && t[k] != 0xA0 && k > 0 && k + 1 < n)
      return isLetter(t[k - 1]) && isLetter(t[k + 1]);
    return isWordChar(t[k]) && !standsByNumber(t, k);
  };
  for (size_t i = 0; i < n;) {
    if (!wordChar(i)) {
      ++i;
      continue;
    }
    size_t end = i;
    bool beyondAscii = false, lettersOnly = true, cedillaThenConsonant = false, misplaced = false;
    char32_t graveThenVowel = 0;
    size_t upperAfterFirst = 0, lowerAfterFirst = 0;
    lower.clear();
    for (; end < n && wordChar(end); ++end) {
      const auto cp = static_cast<UChar32>(t[end]);
      if (t[end] >= 0x80) {
        beyondAscii = true;
        lettersOnly = lettersOnly && isLetter(t[end]);
        const auto low = static_cast<char32_t>(u_tolower(cp));
        lower.push_back(low);
        const char32_t after = end + 1 < n ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(t[end + 1]))) : 0;
        const bool vowelAfter =
            std::u32string_view(U"aeiouáéíóúàèìòùâêîôûäëïöü").find(after) != std::u32string_view::npos;
        const bool endingEu = low == U'è' && after == 'u' && (end + 2 >= n || !isLetter(t[end + 2]));
        // A grave-accented letter before a vowel (where a language allows
        // it) follows a consonant, and æ before a vowel starts no word:
        // "dèiem", "træer"; not Slovenian "ločilnikov" read "loèilnikov",
        // Croatian "će" read "æe". The word then fits no language.
        const char32_t before = end > i ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(t[end - 1]))) : 0;
        const bool consonantBefore =
            isAsciiLetter(before) && std::u32string_view(U"aeiouy").find(before) == std::u32string_view::npos;
        const bool placeFits = low == U'æ' ? end > i : consonantBefore;
        if (std::u32string_view(U"àèìòùæ").find(low) != std::u32string_view::npos && vowelAfter && !endingEu)
          graveThenVowel = placeFits ? after : U'*';
        if (low == U'ç' && isAsciiLetter(after) && !vowelAfter) cedillaThenConsonant = true;
        // No word of these languages ends in a, e, o or y and æ, nor starts
        // with ÿ before a vowel: Croatian "već", Polish "być" read "veæ",
        // "byæ"; Estonian "želeed" in ISO-8859-4 read "Ÿeleed" in ISO-8859-15.
        // Latin words in Western text end in "iæ" and "uæ" ("Academiæ",
        // "linguæ"); Dutch writes IJ as Ÿ before a consonant ("Ÿssel").
        const bool wordEnds = end + 1 == n || !wordChar(end + 1);
        if (low == U'æ' && wordEnds && std::u32string_view(U"aeoy").find(before) != std::u32string_view::npos)
          misplaced = true;
        if (low == U'ÿ' && end == i && vowelAfter) misplaced = true;
      }
      if (end == i) continue;
      upperAfterFirst += u_isupper(cp) ? 1 : 0;
      lowerAfterFirst += u_islower(cp) ? 1 : 0;
    }
    const bool casesFit = upperAfterFirst == 0 || (lowerAfterFirst == 0 && !u_islower(static_cast<UChar32>(t[i])));
    if (beyondAscii) {
      ++fit.words;
      bool any = false;
      for (size_t l = 0; l < languages.size() && lettersOnly && casesFit && !misplaced; ++l) {
        const bool fitsLanguage =
            std::all_of(lower.begin(), lower.end(),
                        [&](char32_t c) { return languages[l].letters.find(c) != std::u32string_view::npos; }) &&
            (graveThenVowel == 0 || languages[l].afterGrave.find(graveThenVowel) != std::u32string_view::npos) &&
            (!cedillaThenConsonant || languages[l].cedillaBeforeConsonant);
        fits[l] += fitsLanguage ? 1 : 0;
        any = any || fitsLanguage;
      }
      fit.anyLanguage += any ? 1 : 0;
    }
    i = end;
  }
  for (size_t f : fits) fit.best = std::max(fit.best, f);
  fit.perLanguage = std::move(fits);
  return fit;
}

// Whether `a` reads better than `b` in their languages: more of its words
// fit one language.
int compareFit(const LanguageFit& a, const LanguageFit& b) {
  if (a.words == 0 || b.words == 0) return 0;
  const size_t left = a.best * b.words, right = b.best * a.words;
  return left > right ? 1 : left < right ? -1 : 0;
}

// Most words fit some language of the page: at most one in five does not.
bool mostWordsFit(const LanguageFit& fit) { return fit.anyLanguage * 5 >= fit.words * 4; }

// Thai prose: every character beyond ASCII is Thai, the marks sit where
// Thai writing puts them, and its words, written without spaces between
// them, form runs of several characters (on average at least
// kThaiRunLength), none of one or two characters inside a Latin word. A
// vowel or tone mark above or below follows a consonant (a tone mark also
// follows a vowel mark above or below), a vowel written before the
// consonant is followed by one, and a vowel written after follows a
// consonant or a mark. Double-byte text read in Windows-874 breaks these
// rules, or uses the signs of Pali and old texts (ฃ ฅ ฺ ๅ ๎ ๏ ๚ ๛); Western
// text gives single characters inside its words ("Pr๘v" for "Prøv", "ซnonป"
// for "«non»").
constexpr size_t kThaiRunLength = 3;

bool readsAsThai(const std::u32string& t) {
  const auto consonant = [](char32_t c) { return c >= 0x0E01 && c <= 0x0E2E; };
  const auto markAbove = [](char32_t c) { return c == 0x0E31 || (c >= 0x0E34 && c <= 0x0E39); };
  const auto toneMark = [](char32_t c) { return c >= 0x0E47 && c <= 0x0E4D; };
  const auto leadingVowel = [](char32_t c) { return c >= 0x0E40 && c <= 0x0E44; };
  const auto followingVowel = [](char32_t c) { return c == 0x0E30 || c == 0x0E32 || c == 0x0E33; };
  const auto isThai = [](char32_t c) { return c >= 0x0E01 && c <= 0x0E5B; };
  const auto asciiAlnum = [](char32_t c) { return isAsciiLetter(c) || (c >= '0' && c <= '9'); };
  static constexpr std::u32string_view kRare = U"\u0E03\u0E05\u0E3A\u0E45\u0E4E\u0E4F\u0E5A\u0E5B";
  size_t thai = 0, misfits = 0, runs = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    if (c < 0x80 || utf8::isSpace(c) || isTypographic(c)) continue;
    if (!isThai(c) || kRare.find(c) != std::u32string_view::npos) {
      ++misfits;
      continue;
    }
    ++thai;
    const char32_t prev = i > 0 ? t[i - 1] : 0;
    const char32_t next = i + 1 < t.size() ? t[i + 1] : 0;
    if (!isThai(prev)) {
      ++runs;
      size_t end = i;
      while (end < t.size() && isThai(t[end])) ++end;
      if (end - i <= 2 && (asciiAlnum(prev) || (end < t.size() && asciiAlnum(t[end])))) misfits += end - i;
    }
    bool fits = true;
    if (markAbove(c)) fits = consonant(prev);
    else if (toneMark(c)) fits = consonant(prev) || (markAbove(prev) && i > 1 && consonant(t[i - 2]));
    else if (leadingVowel(c)) fits = consonant(next);
    else if (followingVowel(c)) fits = consonant(prev) || markAbove(prev) || toneMark(prev);
    if (!fits) ++misfits;
  }
  return thai > 0 && thai >= runs * kThaiRunLength && fewMisfits(misfits, thai);
}

// Hebrew with vowel points (Windows-1255): every character beyond ASCII is
// Hebrew or a sign, every point follows a letter or another point, the shin
// and sin dots on shin alone, a final form ends its word, no letter touches
// an ASCII letter, and there are
// points, some in a word of two letters or more (Yiddish writes the
// article "אַ" alone). Read in a Greek page, the points
// are capitals inside lower-case words; Greek text read in Windows-1255
// leaves its accented vowels undefined; a Big5 name read in it is a sign
// and a lone letter with a point ("李彧" is "§ץׁ{").
bool readsAsPointedHebrew(const std::u32string& t) {
  const auto letter = [](char32_t c) { return c >= 0x05D0 && c <= 0x05F2; };
  const auto point = [](char32_t c) {
    return (c >= 0x05B0 && c <= 0x05BD) || c == 0x05BF || c == 0x05C1 || c == 0x05C2;
  };
  const auto inWord = [&](size_t k) { return k < t.size() && (letter(t[k]) || point(t[k])); };
  size_t points = 0, letters = 0;
  bool longWord = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    if (c < 0x80) continue;
    if (point(c)) {
      if (i == 0 || !(letter(t[i - 1]) || point(t[i - 1]))) return false;
      size_t base = i - 1;
      while (point(t[base])) --base;
      if ((c == 0x05C1 || c == 0x05C2) && t[base] != 0x05E9) return false;
      size_t start = base, end = i + 1, wordLetters = 0;
      while (start > 0 && inWord(start - 1)) --start;
      while (inWord(end)) ++end;
      for (size_t k = start; k < end; ++k) wordLetters += letter(t[k]) ? 1 : 0;
      longWord = longWord || wordLetters >= 2;
      ++points;
    } else if (letter(c)) {
      if ((i > 0 && isAsciiLetter(t[i - 1])) || (i + 1 < t.size() && isAsciiLetter(t[i + 1]))) return false;
      // A final form (ך ם ן ף ץ) ends its word; no Latin-1 sign but the
      // guillemets touches a word ("¿א" is a Big5 character).
      size_t next = i + 1;
      while (next < t.size() && point(t[next])) ++next;
      const bool finalForm = c == 0x05DA || c == 0x05DD || c == 0x05DF || c == 0x05E3 || c == 0x05E5;
      if (finalForm && next < t.size() && letter(t[next])) return false;
      const auto stuckSign = [&](size_t k) {
        return isLatin1Sign(t[k]) && t[k] != 0xAB && t[k] != 0xBB && t[k] != 0xA0;
      };
      if ((i > 0 && stuckSign(i - 1)) || (next < t.size() && stuckSign(next))) return false;
      ++letters;
    } else if (!(c == 0x05BE || c == 0x05C3 || isSign(c) || utf8::isSpace(c))) {
      return false;
    }
  }
  return points > 0 && letters > 0 && longWord && readsAsScriptProse(t);
}

bool readsAsProse(const std::u32string& t, Family family, bool cjkRuledOut = false) {
  switch (family) {
    case Family::Western:
      // Short CJK texts are named Windows-1252 too.
      return readsAsLatinProse(t, 3, cjkRuledOut);
    case Family::Vietnamese: {
      // Words made of marked vowels alone ("Ở", "đồ"): judged by its letters.
      const LanguageFit fit = languageFit(t, kVietnamese);
      return fit.words > 0 && fewMisfits(fit.words - fit.best, fit.words);
    }
    case Family::Central:
    case Family::Baltic:
    case Family::Turkish:
    case Family::South:
      // Central European words hold longer runs ("żółć", "Příliš").
      return readsAsLatinProse(t, 6, cjkRuledOut);
    case Family::Thai: return readsAsThai(t);
    case Family::Other: return readsAsScriptProse(t);
  }
  return false;
}

// ---- does a decoding read as CJK text --------------------------------------

// How common each character of a double-byte text is, by where its bytes
// lie: the legacy CJK sets put the characters in daily use (GB2312 level 1,
// Big5's frequent characters, JIS level 1 and the kana, the Hangul of KS X
// 1001) in one block and the rare ones (level 2, extensions, Hanja) after
// it. Text read in the wrong encoding (Western, Greek or Thai letters paired
// up) gives mostly rare characters.
enum class Frequency { Common, Rare, Neutral };

// The class of the character at bytes[i] in `encoding` and its length.
Frequency frequencyAt(std::string_view bytes, size_t i, const char* encoding, size_t& len) {
  const auto at = [&](size_t k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u; };
  const unsigned lead = at(i), trail = at(i + 1);
  len = 1;
  if (lead < 0x80) return Frequency::Neutral;
  const std::string_view enc(encoding);
  if (enc == "CP932") {
    if (lead >= 0xA1 && lead <= 0xA5) return Frequency::Rare;     // half-width ｡｢｣､･, rare in text
    if (lead >= 0xA6 && lead <= 0xDF) return Frequency::Neutral;  // half-width katakana
    len = 2;
    if (lead == 0x82 || lead == 0x83) return Frequency::Common;  // kana
    if (lead <= 0x87) return Frequency::Neutral;                 // signs, Greek, Cyrillic
    if (lead < 0x98 || (lead == 0x98 && trail <= 0x72)) return Frequency::Common;
    return Frequency::Rare;
  }
  if (enc == "EUC-JP") {
    if (lead == 0x8E) {
      len = 2;
      return Frequency::Neutral;  // half-width katakana
    }
    if (lead == 0x8F) {
      len = 3;
      return Frequency::Rare;  // JIS X 0212
    }
    len = 2;
    if (lead == 0xA4 || lead == 0xA5) return Frequency::Common;
    if (lead <= 0xA8) return Frequency::Neutral;
    return lead >= 0xB0 && lead <= 0xCF ? Frequency::Common : Frequency::Rare;
  }
  len = 2;
  if (enc == "GB18030") {
    if (trail >= 0x30 && trail <= 0x39) {
      len = 4;
      return Frequency::Rare;
    }
    if (lead >= 0xA1 && lead <= 0xA9 && trail >= 0xA1) return Frequency::Neutral;
    return lead >= 0xB0 && lead <= 0xD7 && trail >= 0xA1 ? Frequency::Common : Frequency::Rare;
  }
  if (enc == "CP949") {
    if (lead >= 0xA1 && lead <= 0xAC && trail >= 0xA1) return Frequency::Neutral;
    return lead >= 0xB0 && lead <= 0xC8 && trail >= 0xA1 ? Frequency::Common : Frequency::Rare;
  }
  // Big5
  if (lead >= 0xA1 && lead <= 0xA3) return Frequency::Neutral;
  return lead >= 0xA4 && lead <= 0xC6 ? Frequency::Common : Frequency::Rare;
}

// How well a decoding reads as CJK text.
enum class CjkReading {
  No,
  // Only signs and half-width katakana: taken only when no other reading
  // fits (Western text's "·" or "£" read in Shift JIS is half-width katakana).
  Weak,
  Strong,
};

// CJK text: most of its characters are common ones (at most one rare one
// for every three common ones; a sign or a half-width katakana alone, as in
// a short line, is no evidence against it), and no more than one run in
// three of characters beyond ASCII is a single character stuck in a Latin
// word: one whose second byte is an ASCII letter or digit ("don㦙 know",
// "20蚓": a Western mark read with the character after it), one inside a
// Latin word ("caf閽s", "hrva寡ina") or a half-width katakana beside an
// ASCII letter ("Hasｳo"). A character or a sign beside a Latin word is
// CJK writing ("USB를", "A和B", 「default」).
CjkReading readsAsCjk(std::string_view bytes, const char* encoding, size_t* rareCount = nullptr) {
  size_t common = 0, rare = 0, neutral = 0, runs = 0, stuck = 0, loose = 0;
  const auto asciiLetterAt = [&](size_t k) {
    return k < bytes.size() && isAsciiLetter(static_cast<unsigned char>(bytes[k]));
  };
  bool lastHigh = false;
  for (size_t i = 0; i < bytes.size();) {
    size_t len;
    const Frequency f = frequencyAt(bytes, i, encoding, len);
    const bool high = static_cast<unsigned char>(bytes[i]) >= 0x80;
    switch (f) {
      case Frequency::Common: ++common; break;
      case Frequency::Rare: ++rare; break;
      case Frequency::Neutral: neutral += high ? 1 : 0; break;
    }
    if (high && !lastHigh) {
      ++runs;
      const size_t next = std::min(i + len, bytes.size());
      const bool single = next == bytes.size() || static_cast<unsigned char>(bytes[next]) < 0x80;
      const unsigned char last = static_cast<unsigned char>(bytes[next - 1]);
      // A second byte that is an ASCII letter or digit joined to a Latin
      // word on either side: "don’t" read in Big5; not a character between
      // spaces or after a number ("25人", "群 組 名" in Big5).
      const bool joined = (i > 0 && std::isalnum(static_cast<unsigned char>(bytes[i - 1]))) ||
                          (next < bytes.size() && std::isalnum(static_cast<unsigned char>(bytes[next])));
      const bool afterNumber = i > 0 && std::isdigit(static_cast<unsigned char>(bytes[i - 1])) &&
                               !(next < bytes.size() && std::isalnum(static_cast<unsigned char>(bytes[next])));
      const bool asciiTrail = len >= 2 && last < 0x80 && std::isalnum(last);
      if (single && asciiTrail && f != Frequency::Neutral && !(joined && !afterNumber)) {
        // Alone it tells nothing ("Št" in Windows-1250 is one Big5 character).
        ++loose;
        lastHigh = high;
        i += len;
        continue;
      }
      // Between two ASCII words of two letters or more ("hrva寡ina"; not "A和B").
      const bool between =
          i > 1 && asciiLetterAt(i - 1) && asciiLetterAt(i - 2) && asciiLetterAt(next) && asciiLetterAt(next + 1);
      const bool beside = (i > 0 && asciiLetterAt(i - 1)) || asciiLetterAt(next);
      // Before a lower-case ASCII letter: the start of a Latin word ("瞬uolas"
      // for Lithuanian "Ąžuolas"); CJK writing puts a character before a
      // name ("用Python") or after a word ("Python을").
      const bool beforeLower = next < bytes.size() && bytes[next] >= 'a' && bytes[next] <= 'z';
      const bool inWord = between || beforeLower;
      if (single &&
          ((asciiTrail && f != Frequency::Neutral) || (inWord && f != Frequency::Neutral) || (len == 1 && beside)))
        ++stuck;
    }
    lastHigh = high;
    i += len;
  }
  if (runs == 1) stuck += loose;
  if (rareCount) *rareCount = rare;
  if (common + neutral == 0 || rare * 3 > common || stuck * 3 > runs) return CjkReading::No;
  return common > 0 ? CjkReading::Strong : CjkReading::Weak;
}

// The bytes that the judgements read: a large file's first bytes beyond
// ASCII tell its encoding as well as the whole. The sample starts at the
// start of the line that holds the first of them (a file may open with a
// long English licence or preface), so that it starts as the text does,
// with no character cut.
constexpr size_t kSampleBytes = size_t(1) << 16;

std::string_view sampleOf(std::string_view bytes) {
  size_t start = 0;
  if (bytes.size() > kSampleBytes) {
    const auto high =
        std::find_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    const size_t first = static_cast<size_t>(high - bytes.begin());
    if (first > kSampleBytes / 2 && first < bytes.size()) {
      const size_t line = bytes.rfind('\n', first);
      start = line == std::string_view::npos || first - line > 4096 ? first : line + 1;
    }
  }
  return bytes.substr(start, std::min(bytes.size() - start, kSampleBytes));
}

// Whether the UTF-8 text holds a character of the Private Use Area
// (U+E000-U+F8FF): what a CJK decoder gives for a cell its set leaves empty.
bool holdsPrivateUse(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (lead == 0xEE || (lead == 0xEF && next >= 0x80 && next <= 0xA3)) return true;
  }
  return false;
}

// The whole text in a CJK encoding, when its sample reads as CJK text at
// least as well as `least`.
std::optional<std::string> decodeCjk(const std::string& bytes, const char* encoding, CjkReading least,
                                     size_t* rareCount = nullptr) {
  const std::string_view sample = sampleOf(bytes);
  const auto start = decodeStrict(sample, encoding, sample.size() < bytes.size());
  if (!start || readsAsCjk(sample, encoding, rareCount) < least) return std::nullopt;
  if (sample.size() == bytes.size()) return start;
  return decodeStrict(bytes, encoding);
}

// A CJK text may hold one stray byte per this many CJK characters.
constexpr size_t kCjkPerStray = 10;

// The CJK characters (from U+2E80 on, less U+FFFD) of the start of a text.
size_t cjkCharacters(std::string_view text) {
  const std::u32string t = judgedPrefix(text);
  return static_cast<size_t>(
      std::count_if(t.begin(), t.end(), [](char32_t c) { return c >= 0x2E80 && c != utf8::kReplacement; }));
}

bool readsAsAnyCjk(std::string_view sample, bool cut) {
  for (const char* encoding : kCjkOrder) {
    const auto text = decodeStrict(sample, encoding, cut);
    if (text && readsAsCjk(sample, encoding) == CjkReading::Strong) return true;
  }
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

// A short text that reads as CJK text too is taken as single-byte text only
// with this many letters beyond ASCII (or, for a script of its own, a word
// of odd length): two or three CJK characters read in a single-byte table
// may look like a word or two.
constexpr size_t kSureLatinLetters = 3;
constexpr size_t kSureScriptLetters = 12;

bool singleByteBeyondDoubt(std::string_view sample, bool cut, const std::u32string& t, Family family) {
  const size_t letters = accentedLetters(t);
  const bool ownScript = family == Family::Other || family == Family::Thai;
  if (!ownScript && letters >= kSureLatinLetters) return true;
  if (ownScript && (letters >= kSureScriptLetters || holdsOddWord(t))) return true;
  return !readsAsAnyCjk(sample, cut);
}

// The text read in one single-byte table: the judged start of its sample.
struct Reading {
  const ByteTable* table = nullptr;
  bool compose = false;
  std::u32string judged;
};

// The sample in the table, unless the table leaves too many of its bytes
// undefined.
std::optional<Reading> readIn(std::string_view bytes, const char* icuName, bool compose) {
  const ByteTable* table = byteTable(icuName);
  if (!table) return std::nullopt;
  const std::string_view sample = sampleOf(bytes);
  size_t undefined = 0;
  std::string text = decodeTable(sample, *table, compose, &undefined);
  if (!fewUndefined(undefined, sample.size())) return std::nullopt;
  return Reading{table, compose, judgedPrefix(text)};
}

// The whole text in the reading's table, unless beyond the sample it holds
// more undefined bytes than a text has.
std::optional<std::string> decodeWhole(std::string_view bytes, const Reading& reading) {
  size_t undefined = 0;
  std::string text = decodeTable(bytes, *reading.table, reading.compose, &undefined);
  if (!fewUndefined(undefined, bytes.size())) return std::nullopt;
  return text;
}

// ICU's detector ranks the single-byte pages it knows by the letter
// statistics of their languages and names the language. On a text whose
// words fit the languages of two pages alike, its confidence in the Western
// page against the other (Central European or Turkish) decides when they
// lie this far apart, each counted only where the language it names is one
// the reading's words fit (on a line, ICU may name Hungarian for Catalan
// "germà" read as "germŕ", which no Hungarian word holds).
constexpr int kClearConfidence = 10;

// ICU's confidence in the Western reading minus that in the family's; for
// the pages ICU does not know (Baltic, ISO-8859-3), its confidence in the
// Western reading alone; 0 for the other families (Vietnamese, ...).
int icuLeaning(std::string_view sample, Family family, const LanguageFit& westernFit, const LanguageFit& ownFit) {
  const char* own[2] = {nullptr, nullptr};
  if (family == Family::Central) own[0] = "ISO-8859-2", own[1] = "windows-1250";
  else if (family == Family::Turkish) own[0] = "ISO-8859-9", own[1] = "windows-1254";
  else if (!(family == Family::Baltic || family == Family::South)) return 0;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, void (*)(UCharsetDetector*)> detector(ucsdet_open(&err), ucsdet_close);
  if (U_FAILURE(err)) return 0;
  ucsdet_setText(detector.get(), sample.data(), static_cast<int32_t>(sample.size()), &err);
  int32_t count = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &err);
  if (U_FAILURE(err)) return 0;
  int westernConfidence = 0, ownConfidence = 0;
  for (int32_t i = 0; i < count; ++i) {
    const std::string_view name = ucsdet_getName(matches[i], &err);
    const char* language = ucsdet_getLanguage(matches[i], &err);
    const int confidence = ucsdet_getConfidence(matches[i], &err);
    if (U_FAILURE(err)) return 0;
    if (!language) continue;
    if ((name == "ISO-8859-1" || name == "windows-1252") && westernFit.bestFor(kWesternLanguages, language))
      westernConfidence = std::max(westernConfidence, confidence);
    if (own[0] && (name == own[0] || name == own[1]) && ownFit.bestFor(languagesOf(family), language))
      ownConfidence = std::max(ownConfidence, confidence);
  }
  return westernConfidence - ownConfidence;
}

// With this many words beyond ASCII, a text that reads alike in the
// Western languages and in those of the detector's Latin page, and that ICU
// does not tell apart, is Western text, by far the more common; a heading
// of one such word ("Elsõ fejezet") is told apart by nothing.
// So is a text of this many words (a line, a paragraph) with one such word.
constexpr size_t kSureWords = 2;
constexpr size_t kSureTextWords = 6;

// The words (runs of letters) of a text.
size_t wordCount(const std::u32string& t) {
  size_t words = 0;
  for (size_t i = 0; i < t.size(); ++i) words += isLetter(t[i]) && (i == 0 || !isLetter(t[i - 1])) ? 1 : 0;
  return words;
}

// Whether a text's letters beyond ASCII are Albanian's alone (ë ç).
bool onlyAlbanianLetters(const std::u32string& t) {
  return std::all_of(t.begin(), t.end(), [](char32_t c) {
    return c < 0x80 || !isLetter(c) || std::u32string_view(U"ëËçÇ").find(c) != std::u32string_view::npos;
  });
}

// Whether a Western reading holds þ ð ý (where Windows-1254 and ISO-8859-9
// have Turkish and Kurdish ş ğ ı) in a word that fits another language than
// the most words do: Kurdish "nexşeya" beside "wêneyê" reads "nexþeya",
// Icelandic-looking beside French-looking words.
bool mixesTurkishPlaces(const LanguageFit& fit, const std::u32string& t) {
  return fit.best < fit.words && t.find_first_of(U"þðýÞÐÝ") != std::u32string::npos;
}

// Whether a Western reading is Kurdish whose letters beyond ASCII are those
// Windows-1254 has where Windows-1252 has them (ç ê î û), with a ç: Kurdish
// ç is a consonant, with a vowel beside it ("çile", "Çil"); ISO-8859-13 has
// Latvian ē there, a vowel, between consonants ("vēl" is "vçl" in it).
bool readsAsKurdish(const std::u32string& t) {
  const LanguageFit fit = languageFit(t, std::span(kTurkishLanguages).subspan(1, 1));
  if (fit.words == 0 || fit.best < fit.words) return false;
  const auto vowel = [&](size_t k) {
    return k < t.size() && std::u32string_view(U"aeiouêîûAEIOUÊÎÛ").find(t[k]) != std::u32string_view::npos;
  };
  bool cedilla = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != U'ç' && t[i] != U'Ç') continue;
    if (!(i > 0 && vowel(i - 1)) && !vowel(i + 1)) return false;
    cedilla = true;
  }
  return cedilla;
}

// The detector's Latin page is often that of a neighbouring script
// (ISO-8859-13 or Windows-1252 for Kurdish in Windows-1254): another Latin
// page whose words beyond ASCII (at least `leastWords`) all fit one of its
// languages, where the named reading's do not, is taken.
std::optional<Reading> allWordsFitElsewhere(std::string_view bytes, Family named, size_t leastWords = kSureWords) {
  for (const SingleByte* other : {&kWindows1250, &kWindows1254, &kWindows1257, &kIso8859_3}) {
    if (other->family == named) continue;
    std::optional<Reading> reading = readIn(bytes, other->table, false);
    if (!reading || !readsAsProse(reading->judged, other->family)) continue;
    const LanguageFit fit = languageFit(reading->judged, languagesOf(other->family));
    if (fit.words >= leastWords && fit.best == fit.words) return reading;
  }
  return std::nullopt;
}

// The one reading, in the other Latin pages, whose words (at least one) all
// fit one of its languages, where those that do read alike: a single word
// may fit two ("ć" in Windows-1250 is Esperanto "ĉ" in ISO-8859-3).
std::optional<Reading> onlyFitElsewhere(std::string_view bytes) {
  std::optional<Reading> found;
  for (const SingleByte* other : {&kWindows1250, &kWindows1254, &kWindows1257, &kIso8859_3}) {
    std::optional<Reading> reading = readIn(bytes, other->table, false);
    if (!reading || !readsAsProse(reading->judged, other->family)) continue;
    const LanguageFit fit = languageFit(reading->judged, languagesOf(other->family));
    if (fit.words == 0 || fit.best < fit.words) continue;
    if (found && found->judged != reading->judged) return std::nullopt;
    found = std::move(reading);
  }
  return found;
}

// What the detector's page gives: a reading, none (the later rules try),
// or a refusal (the text reads alike in two pages).
struct Verdict {
  std::optional<Reading> reading;
  bool refuse = false;
};

// The text in the detector's single-byte code page, when it reads as prose.
// A Latin page other than the Western one is weighed against Windows-1252
// by the languages each reading's words fit (Spanish "Tamaño" is Polish-
// looking "Tamańo" in Windows-1250, which fits neither Polish nor Czech).
Verdict decodeNamed(const std::string& bytes, const SingleByte& page) {
  const bool c1Bytes = page.windows && holdsC1Bytes(bytes);
  const char* table = c1Bytes && page.windows ? page.windows : page.table;
  // Romanian in ISO-8859-16, with ș ț where Windows-1250 has ş ţ: the
  // detector names Windows-1250 for Romanian in Windows-1250, whose quotes
  // and š ž lie in 0x80-0x9F.
  if (std::string_view(page.detected) == "ISO-8859-16" && !holdsC1Bytes(bytes)) table = "ISO-8859-16";
  std::optional<Reading> named = readIn(bytes, table, page.family == Family::Vietnamese);
  if (page.family == Family::Western) {
    // As Western text was always read: the detector names Windows-1252 and
    // ISO-8859-1 for short CJK texts, which the prose test alone tells apart.
    if (!named || !readsAsProse(named->judged, Family::Western)) return {};
    // Unless two words or more that fit no Western language fit another
    // Latin page's.
    const LanguageFit fit = languageFit(named->judged, kWesternLanguages);
    const size_t misfits = fit.words - fit.anyLanguage;
    // Or, where no word fits a Western language, one such word.
    const bool noneFits = fit.words > 0 && fit.anyLanguage == 0;
    if (misfits >= 2 || noneFits || mixesTurkishPlaces(fit, named->judged)) {
      if (auto other = allWordsFitElsewhere(bytes, page.family, noneFits ? 1 : kSureWords)) return {other};
    }
    return {named};
  }
  // The detector names Windows-1250 for ISO-8859-2 text (and the other way
  // round) where no byte of 0x80-0x9F tells them: where the two readings
  // differ, the other wins when more of its words fit one Central European
  // language (Polish "mogą" in ISO-8859-2 is "mog±" in Windows-1250).
  if (named && !c1Bytes &&
      (std::string_view(page.detected) == "WINDOWS-1250" || std::string_view(page.detected) == "ISO-8859-2")) {
    const char* other = std::string_view(page.detected) == "WINDOWS-1250" ? "ISO-8859-2" : "windows-1250";
    std::optional<Reading> twin = readIn(bytes, other, false);
    if (twin && twin->judged != named->judged && readsAsProse(twin->judged, Family::Central)) {
      const int better = compareFit(languageFit(twin->judged, languagesOf(Family::Central)),
                                    languageFit(named->judged, languagesOf(Family::Central)));
      if (better > 0) named = std::move(twin);
    }
  }
  const std::string_view sample = sampleOf(bytes);
  const bool cut = sample.size() < bytes.size();
  if (named &&
      !(readsAsProse(named->judged, page.family) && singleByteBeyondDoubt(sample, cut, named->judged, page.family)))
    named.reset();
  if (page.family == Family::Other || page.family == Family::Thai) return {named};
  std::optional<Reading> western = readIn(bytes, kWindows1252.table, false);
  if (!western || !readsAsProse(western->judged, Family::Western)) return {named};
  if (!named) return {western};  // as Western text named a Latin page was always read
  if (named->judged == western->judged) return {western};
  const LanguageFit ownFit = languageFit(named->judged, languagesOf(page.family));
  const LanguageFit westernFit = languageFit(western->judged, kWesternLanguages);
  if (ownFit.best < ownFit.words && westernFit.best < westernFit.words) {
    if (auto other = allWordsFitElsewhere(bytes, page.family)) return {other};
  }
  const int better = compareFit(ownFit, westernFit);
  if (better > 0) return {named};
  if (better < 0) return {western};
  const size_t words = wordCount(western->judged);
  const int leaning = icuLeaning(sampleOf(bytes), page.family, westernFit, ownFit);
  if (leaning <= -kClearConfidence) return {named};
  // ICU knows no Baltic page nor ISO-8859-3, whose letters sit where the
  // Western ones do (Lithuanian "įrašymui" is Icelandic-looking "áraðymui",
  // Latvian "rādīs" French-looking "râdîs"): there only ICU's clear
  // confidence in the Western reading takes it, else the text reads alike.
  // Albanian, whose only letters beyond ASCII are ë and ç (Lithuanian-looking
  // ė į in ISO-8859-13), is Western.
  const bool icuBlind = page.family == Family::Baltic || page.family == Family::South;
  if (!icuBlind && leaning >= kClearConfidence) return {western};
  // Latvian and Lithuanian text holds their long vowels, ė į ų ę or š ž in
  // nearly every line; a Baltic reading with none of them, only č ķ ļ ņ ą
  // where the Western one has è í ï ò à (Catalan "dèiem", "tornaríem",
  // "però" read "dčiem", "tornarķem", "perņ"), is Western text.
  if (page.family == Family::Baltic && westernFit.best == westernFit.words &&
      named->judged.find_first_of(U"āēīūėįųęšžĀĒĪŪĖĮŲĘŠŽ") == std::u32string::npos)
    return {western};
  // Kurdish in Windows-1254 that the detector names ISO-8859-13.
  if (page.family == Family::Baltic && readsAsKurdish(western->judged)) return {western};
  if (westernFit.words < kSureWords && words < kSureTextWords) return {std::nullopt, true};
  if (icuBlind && leaning < kClearConfidence && !onlyAlbanianLetters(western->judged)) return {std::nullopt, true};
  return {western};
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
    if (auto wide = decodeStrict(std::string_view(bytes).substr(2), at(0) == 0xFF ? "UTF-16LE" : "UTF-16BE"))
      return std::move(*wide);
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
  const bool valid = utf8::isValid(bytes);
  if (valid && onlyStrayScript(bytes)) {
    // Windows-1252 text whose only characters beyond ASCII are ß or a
    // capital before a sign, where that reads as Western prose.
    std::optional<Reading> western = readIn(bytes, kWindows1252.table, false);
    if (western && readsAsProse(western->judged, Family::Western, true) &&
        mostWordsFit(languageFit(western->judged, kWesternLanguages))) {
      if (auto out = decodeWhole(bytes, *western)) return std::move(*out);
    }
  }
  if (valid || mostlyUtf8(bytes)) {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return valid ? std::move(bytes) : utf8::sanitize(bytes);
  }
  // The detector's answer first: the fixed order alone reads GB2312, EUC-JP
  // and EUC-KR text, and single-byte text, as Big5, which accepts most of
  // their byte pairs. Its single-byte answer for a short text is often
  // wrong, for CJK text too, so it is taken only when it reads as prose. It
  // reads a sample: the start of a large file tells as much as the whole.
  const std::string name = detectedName(sampleOf(bytes));
  if (const char* cjk = cjkDecoder(name)) {
    if (auto out = decodeCjk(bytes, cjk, CjkReading::Strong)) return std::move(*out);
  } else if (const SingleByte* page = singleByte(name)) {
    const Verdict verdict = decodeNamed(bytes, *page);
    if (verdict.reading) {
      if (auto out = decodeWhole(bytes, *verdict.reading)) {
        log::debug("[decodeText] detected {}", name);
        return std::move(*out);
      }
    }
    if (verdict.refuse) {
      log::debug("[decodeText] detected {}, reads alike in Windows-1252", name);
      throw UndecodableText(std::string(kUnknownEncodingMessage));
    }
  }
  // In the fixed order; but where the first that reads holds rare
  // characters and a later one, reading otherwise, none, the text is
  // refused: a short EUC-JP line of kanji ("1階 受付") is Big5 with a rare
  // character ("1閉 熬尥") and GB2312 with none ("1超 减烧"), and nothing
  // tells which. A later reading with private-use characters, which
  // GB18030 gives for the cells GB2312 leaves empty, is no such reading:
  // the Big5 name "陳婕 先生" is "朝孕", a private-use character and "ネ"
  // in GB18030.
  std::optional<std::string> cjk;
  bool cjkRare = false;
  for (const char* encoding : kCjkOrder) {
    size_t rare = 0;
    auto out = decodeCjk(bytes, encoding, CjkReading::Strong, &rare);
    if (!out) continue;
    if (!cjk) {
      cjk = std::move(out);
      cjkRare = rare > 0;
      if (!cjkRare) break;
    } else if (rare == 0 && !holdsPrivateUse(*out) && *out != *cjk) {
      log::debug("[decodeText] detected {}, reads as CJK text in more than one encoding", name);
      throw UndecodableText(std::string(kUnknownEncodingMessage));
    }
  }
  if (cjk) return std::move(*cjk);
  // Thai, which the detector often names Greek for a line or two: its
  // marks are placed as no other text's bytes place them.
  if (auto thai = readIn(bytes, kWindows874.table, false); thai && readsAsThai(thai->judged)) {
    if (auto out = decodeWhole(bytes, *thai)) {
      log::debug("[decodeText] detected {}, read as {}", name, kWindows874.table);
      return std::move(*out);
    }
  }
  // Hebrew with vowel points, which the detector often names Greek.
  if (auto hebrew = readIn(bytes, "windows-1255", false); hebrew && readsAsPointedHebrew(hebrew->judged)) {
    if (auto out = decodeWhole(bytes, *hebrew)) {
      log::debug("[decodeText] detected {}, read as windows-1255", name);
      return std::move(*out);
    }
  }
  // Western prose, whatever the detector named (it names Mac and DOS pages
  // for some short Western texts), whose words are those of the Western
  // languages (not Lithuanian "Ąžuolas" read as "Àþuolas"); where two or
  // more words fit none, another Latin page all of whose words fit.
  // ISO-8859-15 (French "cœur", "½" in Windows-1252) where no byte of
  // 0x80-0x9F tells Windows-1252.
  for (const char* table : {kWindows1252.table, "ISO-8859-15"}) {
    std::optional<Reading> western = readIn(bytes, table, false);
    if (!western || !readsAsProse(western->judged, Family::Western, true)) continue;
    const LanguageFit fit = languageFit(western->judged, kWesternLanguages);
    // Where no word fits a Western language, the one reading of another
    // Latin page whose words all fit ("već" read "veæ").
    if (fit.words > 0 && fit.anyLanguage == 0) {
      if (auto other = onlyFitElsewhere(bytes)) {
        if (auto out = decodeWhole(bytes, *other)) {
          log::debug("[decodeText] detected {}, read in another Latin page", name);
          return std::move(*out);
        }
      }
    }
    if (!mostWordsFit(fit)) continue;
    if (fit.words - fit.anyLanguage >= 2 || mixesTurkishPlaces(fit, western->judged)) {
      if (auto other = allWordsFitElsewhere(bytes, Family::Western)) western = other;
    }
    if (auto out = decodeWhole(bytes, *western)) {
      log::debug("[decodeText] detected {}, read as {}", name, table);
      return std::move(*out);
    }
  }
  // CJK text with a stray byte or two (at most one per 1000 bytes and per
  // kCjkPerStray CJK characters), which no other reading fits.
  for (const char* encoding : kCjkOrder) {
    size_t stray = 0;
    const auto text =
        decodeStrict(bytes, encoding, false, std::max<size_t>(1, bytes.size() / kBytesPerUndefined), &stray);
    if (text && stray > 0 && cjkCharacters(*text) >= stray * kCjkPerStray &&
        readsAsCjk(sampleOf(bytes), encoding) == CjkReading::Strong) {
      log::debug("[decodeText] detected {}, read as {} with {} stray bytes", name, encoding, stray);
      return std::move(*text);
    }
  }
  // Signs and half-width katakana alone, which no other reading fits.
  for (const char* encoding : kCjkOrder) {
    if (auto out = decodeCjk(bytes, encoding, CjkReading::Weak)) return std::move(*out);
  }
  log::debug("[decodeText] detected {}, no encoding fits", name);
  if (mostlyControlCharacters(bytes)) throw UndecodableText("not a text file");
  throw UndecodableText(std::string(kUnknownEncodingMessage));
}

}  // namespace pell
