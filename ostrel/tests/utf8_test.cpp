// The engine's one UTF-8 encoder: byte forms by magnitude, the round trip of
// every 4-byte lead through the prompt builder, and code points beyond 21 bits.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "bpe_tokenizer.h"
#include "maskgit.h"

namespace {

struct Case {
    uint32_t cp;
    std::string bytes;
};

TEST(Utf8Append, EncodesByMagnitude) {
    const Case cases[] = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        // The largest value a 4-byte lead can decode to comes back as it was read.
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        // Beyond 21 bits the lead byte stays a 4-byte lead (an unmasked shift gave 0xF8, 0xFF).
        {0x200000, "\xF0\x80\x80\x80"},
        {0xFFFFFFFF, "\xF7\xBF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        std::string out;
        ot::utf8_append(out, c.cp);
        EXPECT_EQ(out, c.bytes) << std::hex << c.cp;
    }
}

// The prompt builder decodes and re-encodes the text: every 4-byte lead,
// including those above U+10FFFF, survives the trip unchanged.
TEST(Utf8Append, PromptTextKeepsEveryFourByteLead) {
    for (unsigned lead = 0xF0; lead <= 0xF7; ++lead) {
        const std::string ch = {static_cast<char>(lead), '\xBF', '\xBF', '\xBF'};
        EXPECT_EQ(ot::maskgit_prompt_text("", ch), "<|text_start|>" + ch + "<|text_end|>") << std::hex << lead;
    }
}

// The tokenizer's byte map goes through the same encoder.
TEST(Utf8Append, ByteMapEntriesAreTheirCodePoints) {
    const auto enc = ot::bpe_byte_encoder();
    std::string a, zero, soft_hyphen;
    ot::utf8_append(a, 'A');
    ot::utf8_append(zero, 0x100);
    ot::utf8_append(soft_hyphen, 0x143);
    EXPECT_EQ(enc['A'], a);
    EXPECT_EQ(enc[0], zero);
    EXPECT_EQ(enc[173], soft_hyphen);
}

}  // namespace
