// Loading the language model: configuration checks, the weights in the type
// and layout the CPU computes fastest, and the scheduler.
#include "language_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "ostrel.h"
#include "panel_product.h"

namespace ot {
namespace {

// Full tensor name of layer i: i 3 with ".mlp.up_proj.weight" gives
// "llm.layers.3.mlp.up_proj.weight".
std::string layer_name(int i, const char* suffix) { return "llm.layers." + std::to_string(i) + suffix; }

// Hyper-parameters the graphs rely on; files that break them are refused
// here instead of failing inside ggml at synthesis.
void validate_config(const LanguageModel& p, const char* path) {
    const Qwen3Config& c = p.config;
    // Every refusal goes through fail, which throws with the file's path in front of the reason.
    auto fail = [&](const std::string& why) { ot_throw("[LM-Load] invalid model '%s': %s", path, why.c_str()); };
    // The zero checks come first, so head_count_kv is never 0 in the modulo below.
    if (c.embedding_length == 0 || c.feed_forward_length == 0 || c.head_count == 0 || c.head_count_kv == 0 ||
        c.key_length == 0)
        fail("embedding_length, feed_forward_length, head_count, head_count_kv and key_length must be positive");
    if (c.embedding_length > 65536 || c.feed_forward_length > 262144 || c.head_count > 1024 || c.key_length > 1024)
        fail("hyper-parameters out of range");
    // head_count must be a multiple of head_count_kv: 32 with 8 passes, 32 with 6 is refused.
    if (c.head_count % c.head_count_kv != 0)
        fail("head_count " + std::to_string(c.head_count) + " is not a multiple of head_count_kv " +
             std::to_string(c.head_count_kv));
    if (c.key_length % 2 != 0) fail("key_length " + std::to_string(c.key_length) + " is odd");
    // isfinite rejects NaN, which would otherwise pass, since every comparison with NaN is false.
    if (!std::isfinite(c.rope_freq_base) || c.rope_freq_base <= 0.0f) fail("rope.freq_base must be a positive number");
    if (!std::isfinite(c.rms_epsilon) || c.rms_epsilon < 0.0f)
        fail("layer_norm_rms_epsilon must be a non-negative number");
    // A size above 2^30 was stored as -1 at load, so it fails here through the lower bound.
    if (p.audio_vocab_size < 2 || p.audio_vocab_size > (1 << 20))
        fail("audio_vocab_size " + std::to_string(p.audio_vocab_size) + " out of range");
    // The mask id must lie in [0, audio_vocab_size); the -1 the load gives an out-of-range id is
    // refused here too.
    if (p.audio_mask_id < 0 || p.audio_mask_id >= p.audio_vocab_size)
        fail("audio_mask_id " + std::to_string(p.audio_mask_id) + " is not below audio_vocab_size " +
             std::to_string(p.audio_vocab_size));
}

}  // namespace

// gpu comes from the pair; the rest comes from the CPU registry's feature list, reached through a
// looked-up function, and stays false when either the registry or that function is missing.
MatmulFeatures language_model_matmul_features(const BackendPair& pair) {
    MatmulFeatures f;
    f.gpu = pair.is_gpu;
    ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
    auto get = reg ? reinterpret_cast<ggml_backend_get_features_t>(
                         ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))
                   : nullptr;
    if (!get) return f;
    bool f16c = false, avx2 = false, avx512 = false, fma = false, fp16_va = false;
    // The list ends at an entry with a null name.
    for (const ggml_backend_feature* x = get(reg); x && x->name; ++x) {
        const std::string n = x->name;
        if (n == "AVX512_BF16") f.bf16 = true;
        if (n == "F16C") f16c = true;
        if (n == "AVX2") avx2 = true;
        if (n == "AVX512") avx512 = true;
        if (n == "FMA") fma = true;
        if (n == "FP16_VA") fp16_va = true;
    }
    // F16 counts with F16C and FMA together with AVX2 or AVX512, or with FP16_VA alone; F16C
    // without FMA gives false.
    f.f16 = (f16c && fma && (avx2 || avx512)) || fp16_va;
    return f;
}

ggml_type language_model_matmul_type(ggml_type stored, const MatmulFeatures& f) {
    // Only quantized matrices off the GPU are converted, with BF16 preferred over F16: Q4_K with
    // bf16 set gives BF16, with only f16 set F16, and a stored F16 or F32 stays as it is.
    if (f.gpu || !ggml_is_quantized(stored)) return stored;
    if (f.bf16) return GGML_TYPE_BF16;
    if (f.f16) return GGML_TYPE_F16;
    return stored;
}

ggml_type language_model_attention_type(const LanguageModel& p) {
    // Parsed as (BF16 matrices or panels) ? BF16 : F32.
    return p.matmul_type == GGML_TYPE_BF16 || p.panels ? GGML_TYPE_BF16 : GGML_TYPE_F32;
}

bool language_model_load_weights(LanguageModel* p, const char* path, BackendPair pair, bool flash_attn, bool fp16_clamp,
                                 bool convert) {
    // Freeing first lets one LanguageModel be loaded again without leaking what the previous load
    // held.
    language_model_free(p);
    p->backends = pair;
    p->backend = pair.backend;
    // Flash attention is used only on a GPU backend, whatever the request.
    p->flash_attn = flash_attn && pair.is_gpu;
    p->fp16_clamp = fp16_clamp;
    if (!p->flash_attn) ot_log(OT_LOG_INFO, "[Load] Flash attention disabled");
    if (p->fp16_clamp) ot_log(OT_LOG_INFO, "[Load] FP16 clamp enabled");

    GGUFModel& m = p->gguf;
    if (!gguf_model_open(m, path)) return false;
    weights_init(p->weights, 640);

    Qwen3Config& c = p->config;
    // A missing key reads as 0, which validate_config refuses for the sizes and the test below
    // refuses for block_count; missing rope and epsilon keys read as 0 as well, and only the zero
    // freq_base is refused.
    c.embedding_length = gguf_model_key_u32(m, "ostrel-lm.embedding_length");
    c.feed_forward_length = gguf_model_key_u32(m, "ostrel-lm.feed_forward_length");
    c.head_count = gguf_model_key_u32(m, "ostrel-lm.attention.head_count");
    c.head_count_kv = gguf_model_key_u32(m, "ostrel-lm.attention.head_count_kv");
    c.key_length = gguf_model_key_u32(m, "ostrel-lm.attention.key_length");
    c.block_count = gguf_model_key_u32(m, "ostrel-lm.block_count");
    c.rope_freq_base = gguf_model_key_f32(m, "ostrel-lm.rope.freq_base");
    c.rms_epsilon = gguf_model_key_f32(m, "ostrel-lm.attention.layer_norm_rms_epsilon");
    // block_count indexes the fixed layers array of kMaxLayers entries, so it is bounded before
    // any layer is touched.
    if (c.block_count < 1 || c.block_count > kMaxLayers) {
        std::fprintf(stderr, "[LM-Load] FATAL: invalid block_count=%u (max %d)\n", c.block_count, kMaxLayers);
        weights_free(p->weights);
        gguf_model_close(m);
        return false;
    }
    const uint32_t K = gguf_model_key_u32(m, "ostrel.num_audio_codebook");
    const uint32_t V = gguf_model_key_u32(m, "ostrel.audio_vocab_size");
    const uint32_t mask = gguf_model_key_u32(m, "ostrel.audio_mask_id");
    // K is bounded by kMaxCodebooks before it is stored; a larger value fails with the weights and
    // the file released.
    if (K < 1 || K > kMaxCodebooks) {
        std::fprintf(stderr, "[LM-Load] FATAL: invalid num_audio_codebook=%u (max %d)\n", K, kMaxCodebooks);
        weights_free(p->weights);
        gguf_model_close(m);
        return false;
    }
    p->num_audio_codebook = static_cast<int32_t>(K);
    // Values above 2^30 become -1 instead of wrapping in the int32_t cast, so validate_config
    // refuses them.
    p->audio_vocab_size = V > (1u << 30) ? -1 : static_cast<int32_t>(V);
    p->audio_mask_id = mask > (1u << 30) ? -1 : static_cast<int32_t>(mask);
    validate_config(*p, path);

    const int64_t H = c.embedding_length, FFN = c.feed_forward_length, D = c.key_length;
    const int64_t Nh = c.head_count, Nkv = c.head_count_kv;
    // Rows of the audio tables, computed in 64 bits: K 8 and V 1025 give 8200.
    const int64_t KV = static_cast<int64_t>(K) * V;

    // Global tensors.
    const ggml_tensor* emb = gguf_model_meta(m, "llm.embed_tokens.weight");
    if (emb) {
        // The row count is taken from the tensor itself, so only H is enforced; those rows become
        // n_text_rows, and the mask id must be one of them.
        gguf_model_expect_shape(m, "llm.embed_tokens.weight", {H, emb->ne[1]});
        gguf_model_expect_computable(m, "llm.embed_tokens.weight");
        p->n_text_rows = emb->ne[1];
        if (p->audio_mask_id >= p->n_text_rows)
            ot_throw("[LM-Load] invalid model '%s': audio_mask_id %d is not below the %lld text embedding rows", path,
                     p->audio_mask_id, (long long)p->n_text_rows);
    }
    p->embed_tokens = weights_load_tensor(p->weights, m, "llm.embed_tokens.weight");
    if (gguf_model_meta(m, "llm.norm.weight")) {
        gguf_model_expect_shape(m, "llm.norm.weight", {H});
        gguf_model_expect_computable(m, "llm.norm.weight");
    }
    p->output_norm = weights_load_tensor_f32(p->weights, m, "llm.norm.weight");
    for (const char* n : {"audio_embeddings.weight", "audio_heads.weight"}) {
        if (gguf_model_meta(m, n)) {
            gguf_model_expect_shape(m, n, {H, KV});
            gguf_model_expect_computable(m, n);
        }
    }
    p->audio_embeddings = weights_load_tensor(p->weights, m, "audio_embeddings.weight");
    p->audio_heads = weights_load_tensor(p->weights, m, "audio_heads.weight");

    std::fprintf(stderr, "[LM-Load] Loaded: %dL H=%d FFN=%d Nh=%d Nkv=%d D=%d theta=%.0f eps=%.0e", (int)c.block_count,
                 (int)H, (int)FFN, (int)Nh, (int)Nkv, (int)D, (double)c.rope_freq_base, (double)c.rms_epsilon);
    std::fprintf(stderr, " | audio: K=%d V=%d mask_id=%d\n", p->num_audio_codebook, p->audio_vocab_size,
                 p->audio_mask_id);

    for (int i = 0; i < static_cast<int>(c.block_count); ++i) {
        Qwen3Layer& L = p->layers[i];
        // Checks a layer tensor's shape and, when asked, its type; every call here passes
        // computable as true.
        auto check = [&](const std::string& n, std::initializer_list<int64_t> ne, bool computable) {
            if (!gguf_model_meta(m, n.c_str())) return;  // the loader reports a missing tensor
            gguf_model_expect_shape(m, n.c_str(), ne);
            if (computable) gguf_model_expect_computable(m, n.c_str());
        };
        const std::string an = layer_name(i, ".input_layernorm.weight");
        const std::string fn = layer_name(i, ".post_attention_layernorm.weight");
        check(an, {H}, true);
        check(fn, {H}, true);
        L.attn_norm = weights_load_tensor_f32(p->weights, m, an.c_str());
        L.ffn_norm = weights_load_tensor_f32(p->weights, m, fn.c_str());

        const std::string qn = layer_name(i, ".self_attn.q_proj.weight");
        const std::string kn = layer_name(i, ".self_attn.k_proj.weight");
        const std::string vn = layer_name(i, ".self_attn.v_proj.weight");
        check(qn, {H, D * Nh}, true);
        check(kn, {H, D * Nkv}, true);
        check(vn, {H, D * Nkv}, true);
        // Loading tries the widest fusion first: Q, K and V as one matrix, else Q and K with V
        // apart, else all three apart; only layer 0 logs the choice.
        L.wqkv = weights_load_triple_fused(p->weights, m, qn.c_str(), kn.c_str(), vn.c_str());
        if (L.wqkv) {
            if (i == 0) std::fprintf(stderr, "[Qwen3] Attn: Q+K+V fused\n");
        } else {
            L.wqk = weights_load_pair_fused(p->weights, m, qn.c_str(), kn.c_str());
            if (L.wqk) {
                L.wv = weights_load_tensor(p->weights, m, vn.c_str());
                if (i == 0) std::fprintf(stderr, "[Qwen3] Attn: Q+K fused, V separate\n");
            } else {
                L.wq = weights_load_tensor(p->weights, m, qn.c_str());
                L.wk = weights_load_tensor(p->weights, m, kn.c_str());
                L.wv = weights_load_tensor(p->weights, m, vn.c_str());
                if (i == 0) std::fprintf(stderr, "[Qwen3] Attn: all separate\n");
            }
        }
        const std::string on = layer_name(i, ".self_attn.o_proj.weight");
        const std::string qnn = layer_name(i, ".self_attn.q_norm.weight");
        const std::string knn = layer_name(i, ".self_attn.k_norm.weight");
        check(on, {D * Nh, H}, true);
        check(qnn, {D}, true);
        check(knn, {D}, true);
        L.wo = weights_load_tensor(p->weights, m, on.c_str());
        L.q_norm = weights_load_tensor_f32(p->weights, m, qnn.c_str());
        L.k_norm = weights_load_tensor_f32(p->weights, m, knn.c_str());
        // With Q and K fused, the per-head norms are laid out once: with D 128, Nh 16 and Nkv 8
        // the vector holds 3072 floats, q_norm copied at 0, 128, ... 1920 and k_norm from 2048 on.
        if (L.wqkv || L.wqk) {
            std::unique_ptr<float[]> qk(new float[static_cast<size_t>(D * (Nh + Nkv))]);
            std::vector<float> row(static_cast<size_t>(D));
            int64_t at = 0;
            for (const auto& [name, heads] : {std::pair{&qnn, Nh}, std::pair{&knn, Nkv}}) {
                const ggml_tensor* meta = gguf_model_meta(m, name->c_str());
                // Each norm is widened to floats once into row and then copied once per head; a
                // type weights_widen cannot read throws.
                if (!weights_widen(meta->type, gguf_model_data(m, name->c_str()), row.data(), D))
                    ot_throw("[GGUF] tensor '%s' is not a float vector", name->c_str());
                for (int64_t h = 0; h < heads; ++h, at += D) std::copy(row.begin(), row.end(), qk.get() + at);
            }
            // The buffer's ownership moves into the weights.
            L.qk_norm = weights_add_f32_vector(p->weights, nullptr, std::move(qk), D * (Nh + Nkv));
        }

        const std::string gn = layer_name(i, ".mlp.gate_proj.weight");
        const std::string un = layer_name(i, ".mlp.up_proj.weight");
        const std::string dn = layer_name(i, ".mlp.down_proj.weight");
        check(gn, {H, FFN}, true);
        check(un, {H, FFN}, true);
        check(dn, {FFN, H}, true);
        // Gate and up load as one matrix when they can be fused, else apart; down is always loaded
        // on its own.
        L.w_gate_up = weights_load_pair_fused(p->weights, m, gn.c_str(), un.c_str());
        if (L.w_gate_up) {
            if (i == 0) std::fprintf(stderr, "[Qwen3] MLP: gate+up fused\n");
        } else {
            L.w_gate = weights_load_tensor(p->weights, m, gn.c_str());
            L.w_up = weights_load_tensor(p->weights, m, un.c_str());
            if (i == 0) std::fprintf(stderr, "[Qwen3] MLP: gate+up separate\n");
        }
        L.w_down = weights_load_tensor(p->weights, m, dn.c_str());
    }

    // The layers' matrices and the audio heads: the ones products take as weights.
    std::vector<ggml_tensor*> matrices;
    // Only the matrices each layer actually holds are collected, whichever fusion it got; the
    // audio heads are added last.
    for (int i = 0; i < static_cast<int>(c.block_count); ++i) {
        const Qwen3Layer& L = p->layers[i];
        for (ggml_tensor* t : {L.wqkv, L.wqk, L.wq, L.wk, L.wv, L.wo, L.w_gate_up, L.w_gate, L.w_up, L.w_down})
            if (t) matrices.push_back(t);
    }
    matrices.push_back(p->audio_heads);
    // The engine's kernels are selected only when the main backend is the CPU one.
    const bool on_cpu = pair.cpu_backend == p->backend;
    if (on_cpu) kernels_select();
    if (convert) {
        // One type for every matrix product of a pass: the file's matrices share one type in practice.
        // Q8_0 matrices go into panels for the engine's int8 product unless
        // ggml's kernels are chosen (their arithmetic stays Q8_0's); other
        // quantized ones are converted to a 16-bit type.
        const MatmulFeatures f = language_model_matmul_features(pair);
        // Q8 panels need the CPU as main backend and panel_q8_supported's approval.
        const bool q8 = on_cpu && !f.gpu && panel_q8_supported();
        for (ggml_tensor* t : matrices) {
            // A Q8_0 matrix is packed only with a row length that is a multiple of 32 and at most
            // 2 dims: 1024 columns are packed, 1000 fall through to the retype path below.
            if (q8 && t->type == GGML_TYPE_Q8_0 && t->ne[0] % 32 == 0 && ggml_n_dims(t) <= 2) {
                weights_pack(p->weights, t, panel_q8_row_bytes(t->ne[0]), panel_q8_pack);
                p->q8_panels = true;
                continue;
            }
            const ggml_type to = language_model_matmul_type(t->type, f);
            // A matrix kept as stored leaves matmul_type alone; each converted one sets it, so the
            // last conversion's type is the one recorded.
            if (to == t->type) continue;
            weights_retype(p->weights, t, to);
            p->matmul_type = to;
        }
        if (p->q8_panels) ot_log(OT_LOG_INFO, "[Load] Q8_0 matrices held in int8 panels");
        if (p->matmul_type != GGML_TYPE_COUNT)
            ot_log(OT_LOG_INFO, "[Load] Quantized matrices computed as %s", ggml_type_name(p->matmul_type));
    }
    // A failed upload releases the weights and the file before returning false.
    if (!weights_upload(p->weights, p->backend)) {
        weights_free(p->weights);
        gguf_model_close(m);
        return false;
    }
    // BF16 panels where the CPU has BF16 dot products, for the attention and
    // for matrices converted to BF16: every product of the pass then takes
    // one of the engine's kernels.
    if ((p->matmul_type == GGML_TYPE_BF16 || p->q8_panels) && on_cpu && panel_product_supported()) {
        // Panels are all or nothing: one matrix that is neither I8 nor a contiguous host BF16 with
        // an even row length, such as a stored F32 or a quantized type left as stored, turns them
        // off for every matrix.
        bool fits = true;
        for (const ggml_tensor* t : matrices)
            fits = fits && (t->type == GGML_TYPE_I8 ||
                            (t->type == GGML_TYPE_BF16 && t->ne[0] % 2 == 0 && ggml_is_contiguous(t) && t->buffer &&
                             ggml_backend_buffer_is_host(t->buffer)));
        if (fits) {
            for (ggml_tensor* t : matrices)
                if (t->type == GGML_TYPE_BF16) panel_pack(static_cast<ggml_bf16_t*>(t->data), t->ne[0], t->ne[1]);
            p->panels = true;
            ot_log(OT_LOG_INFO, "[Load] BF16 panel products for the attention%s",
                   p->matmul_type == GGML_TYPE_BF16 ? " and the matrices" : "");
        }
    }
    // The file is closed once the weights are uploaded; later lookups through p->gguf give nullptr
    // or their default.
    gguf_model_close(m);
    return true;
}

bool language_model_load(LanguageModel* p, const char* path, BackendPair pair, bool flash_attn, bool fp16_clamp,
                         bool convert) {
    if (!language_model_load_weights(p, path, pair, flash_attn, fp16_clamp, convert)) return false;
    // The main backend comes first; the CPU backend is added second only when it is a different
    // one.
    ggml_backend_t backends[2] = {p->backend, nullptr};
    ggml_backend_buffer_type_t bufts[2] = {ggml_backend_get_default_buffer_type(p->backend), nullptr};
    int n = 1;
    if (pair.cpu_backend && pair.cpu_backend != p->backend) {
        backends[1] = pair.cpu_backend;
        ggml_backend_buffer_type_t host = nullptr;
        if (ggml_backend_dev_t dev = ggml_backend_get_device(p->backend)) host = ggml_backend_dev_host_buffer_type(dev);
        // The CPU's buffer type is the main device's host buffer type where the device offers one,
        // else the CPU backend's default.
        bufts[1] = host ? host : ggml_backend_get_default_buffer_type(pair.cpu_backend);
        n = 2;
    }
    p->sched = ggml_backend_sched_new(backends, bufts, n, 8192, false, true);
    // A scheduler failure releases everything the weights load took.
    if (!p->sched) {
        ot_log(OT_LOG_ERROR, "[Load] failed to create scheduler");
        language_model_free(p);
        return false;
    }
    return true;
}

void language_model_free(LanguageModel* p) {
    if (!p) return;
    // The scheduler goes before the weights and the file; every field then returns to its default,
    // matmul_type to GGML_TYPE_COUNT.
    if (p->sched) ggml_backend_sched_free(p->sched);
    weights_free(p->weights);
    gguf_model_close(p->gguf);
    p->sched = nullptr;
    p->config = Qwen3Config{};
    for (auto& l : p->layers) l = Qwen3Layer{};
    p->embed_tokens = p->output_norm = p->audio_embeddings = p->audio_heads = nullptr;
    p->num_audio_codebook = p->audio_vocab_size = p->audio_mask_id = 0;
    p->backends = BackendPair{};
    p->backend = nullptr;
    p->flash_attn = p->fp16_clamp = false;
    p->n_text_rows = 0;
    p->matmul_type = GGML_TYPE_COUNT;
    p->panels = p->q8_panels = false;
}

}  // namespace ot
