// UTF-8 encoding of one code point, shared by the tokenizer's byte map and the
// prompt builder.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace ot
