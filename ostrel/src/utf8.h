// UTF-8 encoding and lenient decoding of one code point, shared by the
// tokenizer's byte map, the prompt builder and the duration estimate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ot {

// Appends the UTF-8 form of cp to out: 1 to 4 bytes by magnitude. Code points
// that the decoders can produce (up to 0x1FFFFF, any 4-byte lead) come back as
// the bytes they were decoded from; above that only the low 21 bits are kept,
// so a 4-byte lead byte stays within 0xF0..0xF7 and never becomes a byte that
// no decoder here accepts. Never fails.
inline void utf8_append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes the code point that starts at text[i] into cp and advances i past it;
// answers false (i advanced by one byte, cp untouched) for a stray
// continuation byte, a byte 0xF8..0xFF or a sequence that runs past the end.
// Continuation bytes are not checked: their low six bits are taken as they
// are. Requires i < text.size(); never fails.
inline bool utf8_next(std::string_view text, size_t& i, uint32_t& cp) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t v;
    if (b < 0x80) {
        len = 1;
        v = b;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2;
        v = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        v = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        v = b & 0x07u;
    } else {
        ++i;
        return false;
    }
    if (len > text.size() - i) {
        ++i;
        return false;
    }
    for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += len;
    cp = v;
    return true;
}

}  // namespace ot
