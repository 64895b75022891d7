// Writes GGUF model files with random weights for the engine's tests and
// benchmarks: tiny language models in every weight layout the loader accepts,
// codec files with the codec's fixed sizes, a language model with real
// dimensions (Q8_0), and deliberately broken files.
//
//   ostrel_make_test_models OUTDIR            every test file
//   ostrel_make_test_models OUTDIR NAME...    only the named files
//   ostrel_make_test_models --bench-lm FILE   real-size language model, Q8_0
//   ostrel_make_test_models --bench-codec FILE codec matching it (1024 codes)
//   ostrel_make_test_models --list            the file names
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace {

// ---- random numbers (fixed seed per tensor name) ----

struct Rng {
    uint64_t s;
    // A zero seed is replaced by the same constant that `next()` adds each step. The result
    // depends only on the seed, so every run regenerates identical files.
    explicit Rng(uint64_t seed) : s(seed ? seed : 0x9e3779b97f4a7c15ull) {}
    // Each call advances the state by a fixed step and scrambles the result with xor-shifts and
    // multiplies.
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Keeps the top 24 bits and scales by 2^-24, giving values from 0 up to (2^24 - 1) / 2^24,
    // never 1.
    float uniform() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }  // [0, 1)
};

// FNV-1a over the bytes of the name. As the seed for `Rng`, it makes a tensor's values depend only
// on its name, so the same tensor name in two files gets the same numbers.
uint64_t hash_name(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Selects the value distribution that `fill_values` uses for a tensor.
enum class Init { Weight, Norm, Bias, Alpha, Codebook };

// `ne` is in ggml order (`ne[0]` is the row length), and `fan_in` only affects `Init::Weight`.
struct TensorSpec {
    std::string name;
    std::vector<int64_t> ne;
    ggml_type type;
    Init init;
    int64_t fan_in;
};

// Tagged value: `write_file` reads only the field that matches `kind`.
struct KV {
    enum Kind { U32, I32, F32, StrArr } kind;
    uint32_t u = 0;
    int32_t i = 0;
    float f = 0;
    std::vector<std::string> strs;
};

// Keys and tensors are written in vector order, so in-place edits keep a key's position while a
// dropped and re-added key moves to the end.
struct FileSpec {
    std::vector<std::pair<std::string, KV>> keys;
    std::vector<TensorSpec> tensors;
    int64_t truncate_by = 0;  // bytes cut from the end after writing

    // Each setter goes through `set`, which overwrites an existing key in place instead of adding
    // a duplicate.
    void u32(const std::string& k, uint32_t v) { set(k, KV{KV::U32, v, 0, 0, {}}); }
    void i32(const std::string& k, int32_t v) { set(k, KV{KV::I32, 0, v, 0, {}}); }
    void f32(const std::string& k, float v) { set(k, KV{KV::F32, 0, 0, v, {}}); }
    void strs(const std::string& k, std::vector<std::string> v) { set(k, KV{KV::StrArr, 0, 0, 0, std::move(v)}); }
    void set(const std::string& k, KV v) {
        for (auto& e : keys)
            if (e.first == k) {
                e.second = std::move(v);
                return;
            }
        keys.emplace_back(k, std::move(v));
    }
    // Removes the first key with this name; an absent key is a no-op.
    void drop_key(const std::string& k) {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i].first == k) {
                keys.erase(keys.begin() + static_cast<long>(i));
                return;
            }
    }
    // The returned pointer points into `tensors` and stops being valid after any later add or
    // drop.
    TensorSpec* find(const std::string& n) {
        for (auto& t : tensors)
            if (t.name == n) return &t;
        return nullptr;
    }
    void drop_tensor(const std::string& n) {
        for (size_t i = 0; i < tensors.size(); ++i)
            if (tensors[i].name == n) {
                tensors.erase(tensors.begin() + static_cast<long>(i));
                return;
            }
    }
    // `fan_in` defaults to 1, which only matters for `Init::Weight`.
    void add(const std::string& n, std::vector<int64_t> ne, ggml_type t, Init init, int64_t fan_in = 1) {
        tensors.push_back({n, std::move(ne), t, init, fan_in});
    }
};

// `v` must already have one slot per element. The generator is reseeded from the name on each
// call, so values don't depend on the order in which tensors are filled.
void fill_values(const TensorSpec& t, std::vector<float>& v) {
    Rng rng(hash_name(t.name));
    switch (t.init) {
        case Init::Weight: {
            // Uniform with the variance of N(0, 1/fan_in) * 0.5 keeps activations in the F16 range.
            const float a = std::sqrt(3.0f) * 0.5f / std::sqrt(static_cast<float>(t.fan_in > 0 ? t.fan_in : 1));
            for (float& x : v) x = (rng.uniform() * 2.0f - 1.0f) * a;
            break;
        }
        case Init::Codebook:
            // Ranges: a codebook takes [-1, 1), a norm [0.9, 1.1), a bias [-0.05, 0.05) and an
            // alpha [0.5, 1.5), so an alpha is never zero.
            for (float& x : v) x = rng.uniform() * 2.0f - 1.0f;
            break;
        case Init::Norm:
            for (float& x : v) x = 1.0f + (rng.uniform() - 0.5f) * 0.2f;
            break;
        case Init::Bias:
            for (float& x : v) x = (rng.uniform() - 0.5f) * 0.1f;
            break;
        case Init::Alpha:
            for (float& x : v) x = 0.5f + rng.uniform();
            break;
    }
}

// Writes every key, builds all tensors in one allocating context, writes the file, then optionally
// cuts its end. It returns false on an allocation, write or truncate failure.
bool write_file(const FileSpec& spec, const std::string& path) {
    gguf_context* g = gguf_init_empty();
    for (const auto& [k, v] : spec.keys) {
        switch (v.kind) {
            case KV::U32: gguf_set_val_u32(g, k.c_str(), v.u); break;
            case KV::I32: gguf_set_val_i32(g, k.c_str(), v.i); break;
            case KV::F32: gguf_set_val_f32(g, k.c_str(), v.f); break;
            case KV::StrArr: {
                std::vector<const char*> p;
                for (const auto& s : v.strs) p.push_back(s.c_str());
                // The pointers borrow from `v.strs`, which stays alive for the whole call.
                gguf_set_arr_str(g, k.c_str(), p.data(), p.size());
                break;
            }
        }
    }
    // Arena size: each tensor's data bytes plus 64 for alignment, then headers for one more tensor
    // than needed and 1 KiB of slack. For example, F32 {64, 128} adds 32768 + 64 bytes.
    size_t total = 0;
    for (const auto& t : spec.tensors) {
        int64_t n = 1;
        for (int64_t e : t.ne) n *= e;
        // The whole tensor is sized as one row of n elements, which equals the sum of its real
        // rows whenever `ne[0]` is a whole number of blocks.
        total += ggml_row_size(t.type, n) + 64;
    }
    ggml_init_params ip{};
    ip.mem_size = total + ggml_tensor_overhead() * (spec.tensors.size() + 1) + 1024;
    ip.no_alloc = false;
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) {
        std::fprintf(stderr, "cannot allocate %zu bytes\n", total);
        gguf_free(g);
        return false;
    }
    std::vector<float> vals;
    for (const auto& t : spec.tensors) {
        ggml_tensor* x = ggml_new_tensor(ctx, t.type, static_cast<int>(t.ne.size()), t.ne.data());
        ggml_set_name(x, t.name.c_str());
        const int64_t n = ggml_nelements(x);
        // `assign` resizes to the element count; `fill_values` then overwrites every zero.
        vals.assign(static_cast<size_t>(n), 0.0f);
        fill_values(t, vals);
        switch (t.type) {
            case GGML_TYPE_F32: std::memcpy(x->data, vals.data(), static_cast<size_t>(n) * 4); break;
            case GGML_TYPE_F16: ggml_fp32_to_fp16_row(vals.data(), static_cast<ggml_fp16_t*>(x->data), n); break;
            case GGML_TYPE_BF16: ggml_fp32_to_bf16_row(vals.data(), static_cast<ggml_bf16_t*>(x->data), n); break;
            // Quantizes n / ne[0] rows of length ne[0], so a quantized type needs a row length
            // that is a multiple of its block size, which the codec's `lin` helper checks.
            default: ggml_quantize_chunk(t.type, vals.data(), x->data, 0, n / t.ne[0], t.ne[0], nullptr); break;
        }
        gguf_add_tensor(g, x);
    }
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    // The ggml context is freed only after the write, because the write reads tensor data from it.
    ggml_free(ctx);
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    // Reopens the finished file to find its size and cuts `truncate_by` bytes from the end, for
    // example 100 bytes of tensor data for bad-lm-truncated.
    if (spec.truncate_by > 0) {
        FILE* f = std::fopen(path.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fclose(f);
        if (truncate(path.c_str(), size - spec.truncate_by) != 0) return false;
    }
    return true;
}

// ---- tokenizer ----

std::string utf8(uint32_t cp) {
    // Emits 1, 2 or 3 UTF-8 bytes; `make_vocab` passes only values below 0x800 (at most 323), so
    // its characters take 1 or 2 bytes, for example 256 → C4 80.
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Texts and key names are index-aligned with `Vocab::special_ids`: entry i of each describes the
// same special token.
const char* const kSpecialTexts[7] = {"<|denoise|>",      "<|lang_start|>", "<|lang_end|>", "<|instruct_start|>",
                                      "<|instruct_end|>", "<|text_start|>", "<|text_end|>"};
const char* const kSpecialKeys[7] = {"ostrel.special.denoise",      "ostrel.special.lang_start",
                                     "ostrel.special.lang_end",     "ostrel.special.instruct_start",
                                     "ostrel.special.instruct_end", "ostrel.special.text_start",
                                     "ostrel.special.text_end"};

struct Vocab {
    std::vector<std::string> tokens, merges;
    uint32_t special_ids[7];
};

// Builds the vocabulary in this order: 256 byte tokens, one token per merge, "<|endoftext|>", then
// the 7 special tokens.
Vocab make_vocab() {
    Vocab v;
    std::vector<std::string> byte_char(256);
    uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        // Bytes in the printable ranges keep their own code point. The other 68 bytes (0–32,
        // 127–160 and 173) get code points 256–323 in byte order, so every byte token is a
        // distinct printable string.
        const bool keep = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
        byte_char[b] = utf8(keep ? static_cast<uint32_t>(b) : next++);
    }
    v.tokens = byte_char;
    // Merges that begin with a space use the remapped character for the space byte, not a literal
    // ' '.
    const std::string sp = byte_char[' '];
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"h", "e"},       {"l", "l"},        {"o", "r"},         {"t", "h"},  {"i", "n"},   {"e", "r"},
        {"a", "n"},       {"r", "e"},        {"o", "n"},         {sp, "t"},   {"e", "n"},   {"a", "t"},
        {"e", "s"},       {sp, "a"},         {sp, "s"},          {sp, "w"},   {"he", "ll"}, {"hell", "o"},
        {sp + "t", "he"}, {"o", "u"},        {"i", "s"},         {"i", "t"},  {sp, "th"},   {"n", "d"},
        {sp + "w", "or"}, {sp + "wor", "l"}, {sp + "worl", "d"}, {"in", "g"}, {"e", "d"},   {"a", "r"},
    };
    // Each of the 30 pairs adds the rule "a b" and the joined token a+b, giving ids 256–285;
    // "<|endoftext|>" is 286.
    for (const auto& [a, b] : pairs) {
        v.merges.push_back(a + " " + b);
        v.tokens.push_back(a + b);
    }
    v.tokens.push_back("<|endoftext|>");
    for (int i = 0; i < 7; ++i) {
        // A special id is the index the text lands at, which works out to 287–293, for 294 tokens
        // in total.
        v.special_ids[i] = static_cast<uint32_t>(v.tokens.size());
        v.tokens.push_back(kSpecialTexts[i]);
    }
    return v;
}

// ---- language model ----

struct LMDims {
    // Defaults for the tiny model: 300 text rows cover the 294 tokens, and mask 64 is the last of
    // the V = 65 audio codes.
    int64_t H = 64, FFN = 128, L = 2, Nh = 4, Nkv = 2, D = 16, K = 8, V = 65, mask = 64, text_rows = 300;
};

// Every tensor defaults to F32; the test variants override single fields.
struct LMTypes {
    ggml_type q = GGML_TYPE_F32, k = GGML_TYPE_F32, v = GGML_TYPE_F32, o = GGML_TYPE_F32;
    ggml_type gate = GGML_TYPE_F32, up = GGML_TYPE_F32, down = GGML_TYPE_F32;
    ggml_type norm = GGML_TYPE_F32, embed = GGML_TYPE_F32, audio = GGML_TYPE_F32;
};

// Writes the hyperparameter keys, tokenizer and special ids first, then the global tensors, then
// one set of tensors per layer.
FileSpec lm_file(const LMDims& d, const LMTypes& t, const Vocab& voc) {
    FileSpec f;
    f.u32("ostrel-lm.embedding_length", static_cast<uint32_t>(d.H));
    f.u32("ostrel-lm.feed_forward_length", static_cast<uint32_t>(d.FFN));
    f.u32("ostrel-lm.block_count", static_cast<uint32_t>(d.L));
    f.u32("ostrel-lm.attention.head_count", static_cast<uint32_t>(d.Nh));
    f.u32("ostrel-lm.attention.head_count_kv", static_cast<uint32_t>(d.Nkv));
    f.u32("ostrel-lm.attention.key_length", static_cast<uint32_t>(d.D));
    f.f32("ostrel-lm.rope.freq_base", 1e6f);
    f.f32("ostrel-lm.attention.layer_norm_rms_epsilon", 1e-6f);
    f.u32("ostrel.num_audio_codebook", static_cast<uint32_t>(d.K));
    f.u32("ostrel.audio_vocab_size", static_cast<uint32_t>(d.V));
    f.u32("ostrel.audio_mask_id", static_cast<uint32_t>(d.mask));
    f.strs("tokenizer.ggml.tokens", voc.tokens);
    f.strs("tokenizer.ggml.merges", voc.merges);
    for (int i = 0; i < 7; ++i) f.u32(kSpecialKeys[i], voc.special_ids[i]);

    // Shapes are {row length, rows}; the text embedding has `text_rows` rows of H values.
    f.add("llm.embed_tokens.weight", {d.H, d.text_rows}, t.embed, Init::Codebook);
    f.add("llm.norm.weight", {d.H}, t.norm, Init::Norm);
    // Audio embeddings and heads stack all codebooks: K × V = 8 × 65 = 520 rows.
    f.add("audio_embeddings.weight", {d.H, d.K * d.V}, t.audio, Init::Codebook);
    f.add("audio_heads.weight", {d.H, d.K * d.V}, t.audio, Init::Weight, d.H);
    for (int64_t i = 0; i < d.L; ++i) {
        const std::string p = "llm.layers." + std::to_string(i);
        f.add(p + ".input_layernorm.weight", {d.H}, t.norm, Init::Norm);
        f.add(p + ".post_attention_layernorm.weight", {d.H}, t.norm, Init::Norm);
        // q_proj maps H to D × Nh = 16 × 4 = 64 outputs, and k/v map to D × Nkv = 32.
        f.add(p + ".self_attn.q_proj.weight", {d.H, d.D * d.Nh}, t.q, Init::Weight, d.H);
        f.add(p + ".self_attn.k_proj.weight", {d.H, d.D * d.Nkv}, t.k, Init::Weight, d.H);
        f.add(p + ".self_attn.v_proj.weight", {d.H, d.D * d.Nkv}, t.v, Init::Weight, d.H);
        // o_proj maps the concatenated heads (D × Nh inputs) back to H, so its fan-in is D × Nh.
        f.add(p + ".self_attn.o_proj.weight", {d.D * d.Nh, d.H}, t.o, Init::Weight, d.D * d.Nh);
        f.add(p + ".self_attn.q_norm.weight", {d.D}, t.norm, Init::Norm);
        f.add(p + ".self_attn.k_norm.weight", {d.D}, t.norm, Init::Norm);
        f.add(p + ".mlp.gate_proj.weight", {d.H, d.FFN}, t.gate, Init::Weight, d.H);
        f.add(p + ".mlp.up_proj.weight", {d.H, d.FFN}, t.up, Init::Weight, d.H);
        f.add(p + ".mlp.down_proj.weight", {d.FFN, d.H}, t.down, Init::Weight, d.FFN);
    }
    return f;
}

// ---- codec ----

struct CodecTypes {
    ggml_type conv = GGML_TYPE_F16;      // convolution kernels
    ggml_type vec = GGML_TYPE_F32;       // biases, norms, alphas
    ggml_type codebook = GGML_TYPE_F32;  // RVQ codebooks
    ggml_type linear = GGML_TYPE_F16;    // RVQ projections, fc, fc2, HuBERT linear layers
};

// `cs` is the number of codes per codebook and `cd` the width of each code vector.
FileSpec codec_file(const CodecTypes& t, int64_t cs = 64, int64_t cd = 8) {
    FileSpec f;
    f.u32("ostrel.sample_rate", 24000);
    f.u32("ostrel.acoustic.hop_length", 960);
    f.u32("ostrel.codebook_size", static_cast<uint32_t>(cs));
    f.u32("ostrel.codebook_dim", static_cast<uint32_t>(cd));
    // Width of the signal that the RVQ projections go from and back to.
    const int64_t lat = 1024;
    auto lin = [&](const std::string& n, int64_t in, int64_t out) {
        // A quantized linear type is used only when the input width is a whole number of blocks,
        // otherwise F16. With Q8_0 (block 32), project_out's 8 inputs fall back to F16 while
        // project_in's 1024 stay Q8_0.
        const ggml_type wt =
            ggml_is_quantized(t.linear) && in % ggml_blck_size(t.linear) != 0 ? GGML_TYPE_F16 : t.linear;
        f.add(n + ".weight", {in, out}, wt, Init::Weight, in);
        f.add(n + ".bias", {out}, t.vec, Init::Bias);
    };
    // Eight RVQ stages, each with a {cd, cs} codebook and a projection in and out of the 1024-wide
    // signal.
    for (int q = 0; q < 8; ++q) {
        const std::string p = "quantizer.quantizers." + std::to_string(q);
        f.add(p + ".codebook.embed", {cd, cs}, t.codebook, Init::Codebook);
        lin(p + ".project_in", lat, cd);
        lin(p + ".project_out", cd, lat);
    }
    lin("fc2", lat, 256);
    lin("fc", 1024, 1024);
    // Conv weights are {kernel, in, out} with fan-in kernel × in; the bias is optional.
    auto conv = [&](const std::string& n, int64_t k, int64_t in, int64_t out, bool bias) {
        f.add(n + ".weight", {k, in, out}, t.conv, Init::Weight, k * in);
        if (bias) f.add(n + ".bias", {out}, t.vec, Init::Bias);
    };
    // Alphas are stored as {1, c, 1}, the same three-extent shape the loader test reads.
    auto alpha = [&](const std::string& n, int64_t c) { f.add(n, {1, c, 1}, t.vec, Init::Alpha); };
    auto res_unit = [&](const std::string& p, int64_t c) {
        alpha(p + ".snake1.alpha", c);
        conv(p + ".conv1", 7, c, c, true);
        alpha(p + ".snake2.alpha", c);
        conv(p + ".conv2", 1, c, c, true);
    };
    // Decoder channels halve from 1024 to 32 and encoder channels double from 64 to 2048. The
    // strides multiply to 8·5·4·2·3 = 960, the hop length written above.
    const int64_t dec_in[5] = {1024, 512, 256, 128, 64}, dec_out[5] = {512, 256, 128, 64, 32};
    const int64_t enc_in[5] = {64, 128, 256, 512, 1024}, enc_out[5] = {128, 256, 512, 1024, 2048};
    const int64_t strides[5] = {8, 5, 4, 2, 3};
    conv("acoustic_decoder.conv1", 7, 256, 1024, true);
    for (int i = 0; i < 5; ++i) {
        const std::string p = "acoustic_decoder.block." + std::to_string(i);
        alpha(p + ".snake1.alpha", dec_in[i]);
        // Transposed-conv kernels are twice the stride and stored as [K, OC, IC]; block 0 is {16,
        // 512, 1024}.
        f.add(p + ".conv_t1.weight", {2 * strides[i], dec_out[i], dec_in[i]}, t.conv, Init::Weight, dec_in[i] * 2);
        f.add(p + ".conv_t1.bias", {dec_out[i]}, t.vec, Init::Bias);
        for (int j = 1; j <= 3; ++j) res_unit(p + ".res_unit" + std::to_string(j), dec_out[i]);
    }
    alpha("acoustic_decoder.snake1.alpha", 32);
    conv("acoustic_decoder.conv2", 7, 32, 1, true);

    // The encoder mirrors the decoder: residual units at the input width, then a strided conv with
    // kernel 2 × stride that widens the channels.
    conv("acoustic_encoder.conv1", 7, 1, 64, true);
    for (int i = 0; i < 5; ++i) {
        const std::string p = "acoustic_encoder.block." + std::to_string(i);
        for (int j = 1; j <= 3; ++j) res_unit(p + ".res_unit" + std::to_string(j), enc_in[i]);
        alpha(p + ".snake1.alpha", enc_in[i]);
        conv(p + ".conv1", 2 * strides[i], enc_in[i], enc_out[i], true);
    }
    alpha("acoustic_encoder.snake1.alpha", 2048);
    conv("acoustic_encoder.conv2", 3, 2048, 256, true);

    // Semantic-encoder convs are all 768 to 768, and within each block only the final conv has a
    // bias.
    conv("encoder_semantic.conv", 3, 768, 768, false);
    for (int b = 0; b < 2; ++b) {
        const std::string p = "encoder_semantic.conv_blocks." + std::to_string(b);
        for (int u = 0; u < 2; ++u) {
            const std::string up = p + ".res_units." + std::to_string(u);
            conv(up + ".conv1", 3, 768, 768, false);
            conv(up + ".conv2", 1, 768, 768, false);
        }
        conv(p + ".conv", 3, 768, 768, true);
    }

    // Kernel widths of the seven feature-extractor convs; only layer 0 reads one input channel and
    // carries a layer norm.
    const int64_t hk[7] = {10, 3, 3, 3, 3, 2, 2};
    for (int i = 0; i < 7; ++i) {
        const std::string p = "semantic_model.feature_extractor.conv_layers." + std::to_string(i);
        conv(p + ".conv", hk[i], i == 0 ? 1 : 512, 512, false);
        if (i == 0) {
            f.add(p + ".layer_norm.weight", {512}, t.vec, Init::Norm);
            f.add(p + ".layer_norm.bias", {512}, t.vec, Init::Bias);
        }
    }
    f.add("semantic_model.feature_projection.layer_norm.weight", {512}, t.vec, Init::Norm);
    f.add("semantic_model.feature_projection.layer_norm.bias", {512}, t.vec, Init::Bias);
    lin("semantic_model.feature_projection.projection", 512, 768);
    // Positional conv with kernel 128 taking 48 input channels to 768.
    conv("semantic_model.encoder.pos_conv_embed.conv", 128, 48, 768, true);
    f.add("semantic_model.encoder.layer_norm.weight", {768}, t.vec, Init::Norm);
    f.add("semantic_model.encoder.layer_norm.bias", {768}, t.vec, Init::Bias);
    // Twelve transformer layers, each with 768-wide attention projections, a 768 → 3072 → 768
    // feed-forward and two layer norms.
    for (int l = 0; l < 12; ++l) {
        const std::string p = "semantic_model.encoder.layers." + std::to_string(l) + ".";
        for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) lin(p + "attention." + n, 768, 768);
        lin(p + "feed_forward.intermediate_dense", 768, 3072);
        lin(p + "feed_forward.output_dense", 3072, 768);
        for (const char* n : {"layer_norm", "final_layer_norm"}) {
            f.add(p + n + ".weight", {768}, t.vec, Init::Norm);
            f.add(p + n + ".bias", {768}, t.vec, Init::Bias);
        }
    }
    return f;
}

// ---- the file table ----

using Maker = std::function<FileSpec()>;

// Maps each file name to a maker that builds its spec only when called, so `--list` and name
// filtering build nothing they don't write. `voc` is built once per process and copied into each
// capturing lambda.
std::vector<std::pair<std::string, Maker>> test_files() {
    static const Vocab voc = make_vocab();
    const LMDims d;
    std::vector<std::pair<std::string, Maker>> v;
    // Accepted language-model layouts.
    v.emplace_back("lm-f32.gguf", [=] { return lm_file(d, LMTypes{}, voc); });
    v.emplace_back("lm-mixed.gguf", [=] {
        LMTypes t;
        t.v = GGML_TYPE_F16;
        t.up = GGML_TYPE_F16;
        t.norm = GGML_TYPE_BF16;
        return lm_file(d, t, voc);
    });
    v.emplace_back("lm-split.gguf", [=] {
        LMTypes t;
        t.q = GGML_TYPE_F32;
        t.k = GGML_TYPE_F16;
        t.v = GGML_TYPE_BF16;
        t.norm = GGML_TYPE_F16;
        return lm_file(d, t, voc);
    });
    v.emplace_back("lm-q8.gguf", [=] {
        LMTypes t;
        t.q = t.k = t.v = t.o = t.gate = t.up = t.down = t.embed = t.audio = GGML_TYPE_Q8_0;
        return lm_file(d, t, voc);
    });
    // D = 64 makes q_proj 64 × 4 = 256 rows wide while H stays 64.
    v.emplace_back("lm-q8-d64.gguf", [=] {  // heads as wide as the vector units' rows
        LMDims wide = d;
        wide.D = 64;
        LMTypes t;
        t.q = t.k = t.v = t.o = t.gate = t.up = t.down = t.embed = t.audio = GGML_TYPE_Q8_0;
        return lm_file(wide, t, voc);
    });
    // Accepted codec layouts.
    v.emplace_back("codec.gguf", [] { return codec_file(CodecTypes{}); });
    // Linear layers are quantized where `lin` allows it; all other codec tensors become BF16.
    v.emplace_back("codec-bf16.gguf", [] {
        CodecTypes t;
        t.conv = GGML_TYPE_BF16;
        t.vec = GGML_TYPE_BF16;
        t.codebook = GGML_TYPE_BF16;
        t.linear = GGML_TYPE_Q8_0;
        return codec_file(t);
    });
    // Broken language models.
    v.emplace_back("bad-lm-truncated.gguf", [=] {
        // The file is written complete and then loses its last 100 bytes.
        FileSpec f = lm_file(d, LMTypes{}, voc);
        f.truncate_by = 100;
        return f;
    });
    v.emplace_back("bad-lm-blocks0.gguf", [=] {
        // Only the key changes; tensors for 2 layers remain, so 0 and 33 disagree with the tensors
        // present.
        FileSpec f = lm_file(d, LMTypes{}, voc);
        f.u32("ostrel-lm.block_count", 0);
        return f;
    });
    v.emplace_back("bad-lm-blocks33.gguf", [=] {
        FileSpec f = lm_file(d, LMTypes{}, voc);
        f.u32("ostrel-lm.block_count", 33);
        return f;
    });
    v.emplace_back("bad-lm-k17.gguf", [=] {
        // The key says 17 codebooks while the audio tensors still have 8 × 65 rows.
        FileSpec f = lm_file(d, LMTypes{}, voc);
        f.u32("ostrel.num_audio_codebook", 17);
        return f;
    });
    v.emplace_back("bad-lm-no-kproj.gguf", [=] {
        // Layer 1 lacks k_proj, so a loader stops after layer 0 has loaded.
        FileSpec f = lm_file(d, LMTypes{}, voc);
        f.drop_tensor("llm.layers.1.self_attn.k_proj.weight");
        return f;
    });
    v.emplace_back("bad-lm-i32-keys.gguf", [=] {
        // Every U32 key, special ids included, is rewritten as I32 with the same value.
        FileSpec f = lm_file(d, LMTypes{}, voc);
        for (auto& [k, kv] : f.keys)
            if (kv.kind == KV::U32) kv = KV{KV::I32, 0, static_cast<int32_t>(kv.u), 0, {}};
        return f;
    });
    v.emplace_back("bad-lm-heads.gguf", [=] {
        FileSpec f = lm_file(d, LMTypes{}, voc);
        // 3 KV heads against 4 query heads, while k/v tensors still have 2 × 16 rows.
        f.u32("ostrel-lm.attention.head_count_kv", 3);
        return f;
    });
    v.emplace_back("bad-lm-mask.gguf", [=] {
        FileSpec f = lm_file(d, LMTypes{}, voc);
        // 65 equals V, one past the last code id 64.
        f.u32("ostrel.audio_mask_id", 65);
        return f;
    });
    v.emplace_back("bad-lm-shape.gguf", [=] {
        FileSpec f = lm_file(d, LMTypes{}, voc);
        f.find("llm.layers.0.self_attn.o_proj.weight")->ne = {64, 32};
        return f;
    });
    v.emplace_back("bad-lm-vocab.gguf", [=] {
        LMDims small = d;
        small.text_rows = 200;  // fewer rows than tokens
        return lm_file(small, LMTypes{}, voc);
    });
    v.emplace_back("bad-lm-tokens-type.gguf", [=] {
        FileSpec f = lm_file(d, LMTypes{}, voc);
        f.drop_key("tokenizer.ggml.tokens");
        // The key is dropped first, so it comes back as a U32 at the end of the key list instead
        // of staying an array.
        f.u32("tokenizer.ggml.tokens", 7);
        return f;
    });
    v.emplace_back("bad-lm-k4.gguf", [=] {  // loads alone, refused with the codec
        LMDims k4 = d;
        k4.K = 4;
        return lm_file(k4, LMTypes{}, voc);
    });
    v.emplace_back("bad-lm-v129.gguf", [=] {  // loads alone, codes beyond the codec's codebooks
        LMDims big = d;
        big.V = 129;
        big.mask = 128;
        return lm_file(big, LMTypes{}, voc);
    });
    // Broken codecs. Loading stops at the fault, so later tensors are left out.
    auto cut_after = [](FileSpec f, const std::string& last) {
        // Keeps tensors up to and including `last`; if the name is absent the spec is returned
        // unchanged. `f` is taken by value, so the caller's spec is untouched.
        for (size_t i = 0; i < f.tensors.size(); ++i)
            if (f.tensors[i].name == last) {
                f.tensors.resize(i + 1);
                break;
            }
        return f;
    };
    v.emplace_back("bad-codec-no-dim.gguf", [=] {
        // Only the RVQ, fc2 and fc tensors remain, enough to reach the key checks.
        FileSpec f = cut_after(codec_file(CodecTypes{}), "fc.bias");
        f.drop_key("ostrel.codebook_dim");
        return f;
    });
    v.emplace_back("bad-codec-hop0.gguf", [=] {
        FileSpec f = cut_after(codec_file(CodecTypes{}), "fc.bias");
        f.u32("ostrel.acoustic.hop_length", 0);
        return f;
    });
    v.emplace_back("bad-codec-hop480.gguf", [=] {
        FileSpec f = cut_after(codec_file(CodecTypes{}), "fc.bias");
        f.u32("ostrel.acoustic.hop_length", 480);
        return f;
    });
    v.emplace_back("bad-codec-rate50.gguf", [=] {
        FileSpec f = cut_after(codec_file(CodecTypes{}), "fc.bias");
        f.u32("ostrel.sample_rate", 50);
        return f;
    });
    v.emplace_back("bad-codec-no-bias.gguf", [=] {
        // After cutting, dropping the last tensor leaves the file ending just before the missing
        // bias.
        FileSpec f = cut_after(codec_file(CodecTypes{}), "acoustic_decoder.block.2.res_unit3.conv2.bias");
        f.drop_tensor("acoustic_decoder.block.2.res_unit3.conv2.bias");
        return f;
    });
    v.emplace_back("bad-codec-conv-shape.gguf", [=] {
        FileSpec f = cut_after(codec_file(CodecTypes{}), "acoustic_decoder.conv1.bias");
        // Swaps the channel extents of {7, 256, 1024}, keeping the element count.
        f.find("acoustic_decoder.conv1.weight")->ne = {7, 1024, 256};
        return f;
    });
    return v;
}

// Real sizes: V = 1025 gives 1024 codes plus mask 1024, matching the 1024-code bench codec. All
// row widths (1024, 3072, 2048) are multiples of the Q8_0 block of 32; the text embedding alone is
// 151936 rows × 1088 bytes ≈ 165 MB.
FileSpec bench_lm() {
    Vocab voc = make_vocab();
    LMDims d;
    d.H = 1024;
    d.FFN = 3072;
    d.L = 28;
    d.Nh = 16;
    d.Nkv = 8;
    d.D = 128;
    d.K = 8;
    d.V = 1025;
    d.mask = 1024;
    d.text_rows = 151936;
    LMTypes t;
    t.q = t.k = t.v = t.o = t.gate = t.up = t.down = t.embed = t.audio = GGML_TYPE_Q8_0;
    return lm_file(d, t, voc);
}

// The codec at the size the real language model's codes need (1024 codes per
// stage), linear layers in Q8_0 where their rows allow it.
FileSpec bench_codec() {
    // Q8_0 goes only to linear layers whose input width is a multiple of 32; the rest fall back to
    // F16.
    CodecTypes t;
    t.linear = GGML_TYPE_Q8_0;
    return codec_file(t, 1024, 8);
}

}  // namespace

// `--list` ignores any further arguments, while the bench options need exactly one path. Any other
// argument starting with '-', or none at all, prints usage and exits with 2.
int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& [name, make] : test_files()) std::printf("%s\n", name.c_str());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--bench-lm") == 0) return write_file(bench_lm(), argv[2]) ? 0 : 1;
    if (argc == 3 && std::strcmp(argv[1], "--bench-codec") == 0) return write_file(bench_codec(), argv[2]) ? 0 : 1;
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s OUTDIR [NAME...] | --bench-lm FILE | --bench-codec FILE | --list\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int failures = 0;
    // With names given, only matching entries are written; a name matching no entry is skipped
    // without a message.
    for (const auto& [name, make] : test_files()) {
        if (argc > 2) {
            bool wanted = false;
            for (int i = 2; i < argc; ++i) wanted |= name == argv[i];
            if (!wanted) continue;
        }
        // A failed write is counted and the loop goes on, so one bad path does not stop the rest;
        // any failure makes the exit status 1.
        if (!write_file(make(), dir + "/" + name)) ++failures;
    }
    return failures ? 1 : 0;
}
