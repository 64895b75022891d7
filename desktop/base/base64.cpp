// Standard Base64 (RFC 4648, "=" padding).
#include "base/base64.h"

#include <stdexcept>

namespace pell::base64 {

// The position of each character is its 6-bit value, so encode indexes this table directly and
// value() below is its inverse.
static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view data) {
  std::string out;
  // Every started group of three bytes becomes four characters, padding included; for example, 4
  // bytes reserve (4+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Read as unsigned char so that bytes of 0x80 and above do not sign-extend into the shifts
  // below.
  auto u = reinterpret_cast<const unsigned char*>(data.data());
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (u[i] << 16) | (u[i + 1] << 8) | u[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one or two bytes is zero-filled to 24 bits; for example, "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = u[i] << 16 | (rest == 2 ? u[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

static int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string decode(std::string_view text) {
  auto fail = [](size_t at) {
    return std::invalid_argument("illegal base64 data at input byte " + std::to_string(at));
  };
  // The reported position is the start of the incomplete last group; for example, 6 characters
  // report byte 4.
  if (text.size() % 4 != 0) throw fail(text.size() - text.size() % 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // "=" is accepted only in the last group, at position 3, or at position 2 when position 3 is
      // "=" too; so "TQ=A" fails at byte 3.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value(c)) < 0) throw fail(i + k);
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    // One pad yields two bytes and two pads yield one, dropping the zero-filled bits.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::optional<std::string> decodeUnpadded(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // After stripping, length 4n+1 is rejected, and 4n+2 or 4n+3 is padded back to a multiple of 4
  // for the strict decoder.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  try {
    return decode(padded);
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // these peers need no position, only whether the text was Base64
  }
}

}  // namespace pell::base64
