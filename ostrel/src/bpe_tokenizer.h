// Byte-level BPE tokenizer (GPT-2 kind) with the prompt's special tokens.
// Vocabulary and merges come from the language-model file; the loader reads
// them and hands them over as plain arrays.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ot {

struct BPETokenizer {
    std::unordered_map<std::string, int32_t> token_to_id;
    std::unordered_map<std::string, int32_t> merge_rank;  // "left right" -> rank
    std::array<std::string, 256> byte_encoder;
    int32_t eos_id = -1;
    int32_t n_vocab = 0;
    std::vector<std::string> id_to_token;
    std::vector<std::pair<std::string, int32_t>> specials;  // registration order decides ties
};

// File keys of the seven prompt special tokens, in the order they are read.
inline constexpr const char* kOstrelSpecialKeys[7] = {
    "ostrel.special.denoise",        "ostrel.special.lang_start",   "ostrel.special.lang_end",
    "ostrel.special.instruct_start", "ostrel.special.instruct_end", "ostrel.special.text_start",
    "ostrel.special.text_end",
};

// The GPT-2 byte map: each byte value to the UTF-8 text of its printable stand-in.
std::array<std::string, 256> bpe_byte_encoder();

// Vocabulary half of loading: byte map, token and merge tables (a repeated
// text keeps its later index), id_to_token, "<|endoftext|>" as the first
// special. Prints the "[BPE] Loaded from GGUF" line to stderr.
void bpe_load_vocab(BPETokenizer& tok, const std::vector<std::string>& tokens, const std::vector<std::string>& merges);

// One special-token key as read from the file: absent, or its u32 value
// reinterpreted as int32.
struct SpecialKeyValue {
    std::string key;
    bool present = false;
    int32_t id = 0;
};

// Special-token half of loading: registers each valid id (warnings to stderr
// for missing, out-of-range or empty ones) and prints the summary line.
// Returns the number registered; never fails.
int bpe_load_ostrel_specials(BPETokenizer& tok, const std::vector<SpecialKeyValue>& keys);

// Registers a special token unless one with the same text exists (the first id stays).
void bpe_add_special(BPETokenizer& tok, const std::string& text, int32_t id);

// Text to ids. Never fails; no begin or end token is added.
std::vector<int32_t> bpe_encode(const BPETokenizer& tok, std::string_view text);

// Pre-tokenizer: pieces whose concatenation is the text.
std::vector<std::string> bpe_pre_tokenize(std::string_view text);

}  // namespace ot
