// The language model stage: a bidirectional Qwen3-style transformer over
// mixed text and multi-codebook audio positions, projecting to K*V audio logits.
#pragma once

#include <cstdint>
#include <vector>

#include "backend.h"
#include "gguf-weights.h"

namespace ot {

constexpr int kMaxLayers = 32;
constexpr int kMaxCodebooks = 16;

struct Qwen3Config {
    uint32_t embedding_length = 0;     // H
    uint32_t feed_forward_length = 0;  // FFN
    uint32_t head_count = 0;           // Nh
    uint32_t head_count_kv = 0;        // Nkv
    uint32_t key_length = 0;           // D
    uint32_t block_count = 0;          // L
    float rope_freq_base = 0.0f;
    float rms_epsilon = 0.0f;
};

struct Qwen3Layer {
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* ffn_norm = nullptr;
    ggml_tensor* wqkv = nullptr;
    ggml_tensor* wqk = nullptr;
    ggml_tensor* wq = nullptr;
    ggml_tensor* wk = nullptr;
    ggml_tensor* wv = nullptr;
    ggml_tensor* wo = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* w_gate_up = nullptr;
    ggml_tensor* w_gate = nullptr;
    ggml_tensor* w_up = nullptr;
    ggml_tensor* w_down = nullptr;
};

struct PipelineTTS {
    GGUFModel gguf;
    Qwen3Config config;
    Qwen3Layer layers[kMaxLayers];
    ggml_tensor* embed_tokens = nullptr;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* audio_embeddings = nullptr;
    ggml_tensor* audio_heads = nullptr;
    int32_t num_audio_codebook = 0;
    int32_t audio_vocab_size = 0;
    int32_t audio_mask_id = 0;
    WeightCtx weights;
    BackendPair backends;
    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;
    bool flash_attn = false;
    bool fp16_clamp = false;
    int64_t n_text_rows = 0;  // rows of embed_tokens
};

bool pipeline_tts_load(PipelineTTS* p, const char* path, BackendPair pair, bool flash_attn, bool fp16_clamp);
void pipeline_tts_free(PipelineTTS* p);

}  // namespace ot
