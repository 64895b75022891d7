// Reading the tokenizer's tables from the language-model GGUF file (see bpe_gguf.h).
#include "bpe_gguf.h"

#include <cstdio>
#include <memory>

#include "error.h"
#include "gguf.h"
#include "gguf_check.h"
#include "gguf_model.h"

namespace ot {

// specials is filled in this order, so entry i of TokenizerFile::specials belongs to
// kSpecialKeys[i]; a key the file lacks still gets an entry, with present false.
const char* const kSpecialKeys[7] = {
    "ostrel.special.denoise",        "ostrel.special.lang_start",   "ostrel.special.lang_end",
    "ostrel.special.instruct_start", "ostrel.special.instruct_end", "ostrel.special.text_start",
    "ostrel.special.text_end",
};

namespace {

struct GGUFCloser {
    void operator()(gguf_context* g) const { gguf_free(g); }
};
using GGUFPtr = std::unique_ptr<gguf_context, GGUFCloser>;

// Returns null when either the check or ggml's reader fails.
GGUFPtr open_meta(const char* path) {
    // ggml's reader aborts the process on some malformed files: refuse them first.
    if (std::string why; !gguf_check_file(path, why)) {
        std::fprintf(stderr, "[BPE] %s: %s\n", path, why.c_str());
        return nullptr;
    }
    // no_alloc with a null ctx reads the metadata only; no tensor data is loaded.
    gguf_init_params p{};
    p.no_alloc = true;
    p.ctx = nullptr;
    return GGUFPtr(gguf_init_from_file(path, p));
}

}  // namespace

// The file is opened twice: the first handle, scoped to the inner block, is closed once tokens and
// merges are read, and a second one is opened for the special ids.
bool bpe_read_gguf(const char* path, TokenizerFile& out) {
    out = TokenizerFile{};
    {
        GGUFPtr g = open_meta(path);
        if (!g) {
            std::fprintf(stderr, "[BPE] Failed to open %s\n", path);
            return false;
        }
        // The header states that a key of the wrong type throws; a missing key only makes the
        // result false.
        const bool has_tokens = gguf_model_key_str_array(g.get(), "tokenizer.ggml.tokens", out.tokens);
        const bool has_merges = gguf_model_key_str_array(g.get(), "tokenizer.ggml.merges", out.merges);
        if (!has_tokens || !has_merges) {
            std::fprintf(stderr, "[BPE] Tokenizer not found in %s\n", path);
            return false;
        }
    }
    GGUFPtr g = open_meta(path);
    if (!g) {
        std::fprintf(stderr, "[BPE] Failed to open %s for specials\n", path);
        return false;
    }
    for (const char* key : kSpecialKeys) {
        TokenizerFile::Special s;
        s.key = key;
        if (gguf_find_key(g.get(), key) >= 0) {
            s.present = true;
            // The u32 is cast to int32, so a stored value of 2^31 or more comes out negative,
            // which bpe_load_ostrel_specials then rejects as out of range.
            s.id = static_cast<int32_t>(gguf_model_key_u32(g.get(), key));
        }
        out.specials.push_back(std::move(s));
    }
    return true;
}

}  // namespace ot
