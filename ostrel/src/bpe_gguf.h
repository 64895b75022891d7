// Reads the tokenizer's vocabulary, merges and special-token ids from the
// language-model GGUF file (metadata only), with every key's type checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ot {

struct TokenizerFile {
    struct Special {
        std::string key;
        bool present = false;
        int32_t id = 0;  // the stored u32 reinterpreted as int32
    };
    std::vector<std::string> tokens;
    std::vector<std::string> merges;
    std::vector<Special> specials;  // the seven prompt special keys, in order
};

extern const char* const kSpecialKeys[7];

// False (with the message on stderr) when the file cannot be opened or has no
// tokenizer; throws when a key has the wrong type.
bool bpe_read_gguf(const char* path, TokenizerFile& out);

}  // namespace ot
