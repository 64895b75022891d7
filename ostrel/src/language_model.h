// The language model stage: a bidirectional Qwen3-style transformer over
// mixed text and multi-codebook audio positions, projecting to K*V audio logits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "backend.h"
#include "ggml-alloc.h"
#include "weights.h"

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
    // With Q and K from one fused product: q_norm repeated for every query
    // head, then k_norm for every key head ([D * (Nh + Nkv)]), so that both
    // norms and both rotations run as one operation each.
    ggml_tensor* qk_norm = nullptr;
    ggml_tensor* w_gate_up = nullptr;
    ggml_tensor* w_gate = nullptr;
    ggml_tensor* w_up = nullptr;
    ggml_tensor* w_down = nullptr;
};

struct LanguageModel {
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
    // Type the quantized matrices (layers and audio heads) were converted to
    // at load, or GGML_TYPE_COUNT when every matrix computes as stored.
    ggml_type matmul_type = GGML_TYPE_COUNT;
    // BF16 panel products (panel_product.h) for the attention and for the
    // BF16 matrices, which are held in panels: on the CPU backend, where the
    // CPU has BF16 dot products and the matrices compute in BF16 or in Q8_0
    // panels.
    bool panels = false;
    // The Q8_0 matrices are held in int8 panels (I8 tensors, panel_product.h)
    // and multiplied by panel_q8_mul_mat: on the CPU backend, where the CPU
    // has VNNI. matmul_type stays GGML_TYPE_COUNT: they compute as stored.
    bool q8_panels = false;
};

// What the CPU offers for matrix products with 16-bit weights.
struct MatmulFeatures {
    bool gpu = false;   // the main backend is a GPU: its own kernels decide
    bool bf16 = false;  // BF16 dot products (AVX512-BF16)
    bool f16 = false;   // F16 conversion in hardware (F16C with AVX2/AVX-512 and FMA, or ARM FP16 arithmetic)
};

// Features of the CPU backend of this process.
MatmulFeatures language_model_matmul_features(const BackendPair& pair);

// The type a stored matrix is computed in: a quantized one becomes BF16 when
// the CPU has BF16 dot products, else F16 when it converts F16 in hardware
// (both run through faster kernels than ggml's quantized ones); everything
// else, and everything on a GPU, stays as stored.
ggml_type language_model_matmul_type(ggml_type stored, const MatmulFeatures& f);

// One item of a batched pass, computed as its own sequence: only the rows
// that its read outputs depend on. The attention sees them as `keys` keys,
// zero-padded to a multiple of kKeyPad so that its products meet ggml's
// blocked kernels. The items' rows lie one after another in the pass, so
// that every weight product serves all of them at once.
struct BatchedItem {
    int32_t item = 0;         // index in the batch
    int32_t rows = 0;         // rows computed, taken from the item: [0, rows)
    int32_t offset = 0;       // first of its rows among the pass's rows
    int32_t keys = 0;         // keys of the attention: rows plus hidden zero keys
    int32_t out_first = 0;    // first row whose logits are read
    int32_t out_rows = 0;     // rows whose logits are read
    std::vector<float> attn;  // rows x keys (0 visible, -inf hidden), empty when every row sees every key
    ggml_tensor* t_attn = nullptr;
    ggml_tensor* t_logits = nullptr;  // [V, K, out_rows]
};

// The batched forward's state for one generation: the masks, and the graph
// built on the first step and reused while K and T stay the same.
struct LanguageModelBatch {
    int32_t batch = 0;
    int32_t seq_len = 0;
    const int32_t* audio_masks = nullptr;  // B x S, caller-owned for the generation
    const int32_t* attn_masks = nullptr;   // B x S x S (1 visible) or null: all visible
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    std::vector<BatchedItem> items;
    // The pass's rows (the items' rows one after another) and their inputs.
    int32_t rows = 0;
    std::vector<int32_t> text_ids, shifted;  // per step: rows, rows x K
    std::vector<float> mask, inv_mask;
    std::vector<int32_t> positions;
    ggml_tensor* t_text_ids = nullptr;
    ggml_tensor* t_shifted = nullptr;
    ggml_tensor* t_mask = nullptr;
    ggml_tensor* t_inv_mask = nullptr;
    ggml_tensor* t_positions = nullptr;
    std::vector<ggml_tensor*> t_zeroed;                 // inputs zeroed once allocated
    std::vector<std::shared_ptr<const void>> op_state;  // read by the graph's own operations
    ggml_gallocr_t galloc = nullptr;
    bool direct = false;
    bool sched_used = false;
    int32_t built_k = 0;
    int32_t built_t = -1;
    bool built = false;
};

// Key padding of the attention: the widest inner step of ggml's blocked CPU
// kernels (32 for BF16 with AVX512-BF16, 16 for F32 with AVX-512).
constexpr int kKeyPad = 32;

// The type the attention's products use: BF16 where the matrices compute in
// BF16 (the attention's inputs then carry no less precision than the
// products feeding them) or where BF16 panel products run, else F32.
ggml_type language_model_attention_type(const LanguageModel& p);

// Rows of one item that a set of read rows depends on through the attention
// of any number of layers: the end of the smallest prefix that holds the rows
// [first, first + count) and every row they see, directly or through other
// rows. vis is S x S (1: row q sees key k) or null (all visible). Returns 0
// for count 0.
int language_model_used_rows(const int32_t* vis, int S, int first, int count);

// Loads the language model. With convert set, quantized matrices are
// converted once to language_model_matmul_type's choice; without it they stay as stored.
// Returns false (or throws with the reason) on a file it cannot use.
bool language_model_load(LanguageModel* p, const char* path, BackendPair pair, bool flash_attn, bool fp16_clamp,
                         bool convert = true);
// The file's part of language_model_load: the configuration and the weights,
// checked and uploaded, without the scheduler (which depends on the backends
// alone, and whose tables are tens of megabytes). Returns and throws as
// language_model_load.
bool language_model_load_weights(LanguageModel* p, const char* path, BackendPair pair, bool flash_attn, bool fp16_clamp,
                                 bool convert = true);
// Releases the weights, the file and the scheduler and empties `p`; the
// backends stay with their owner.
void language_model_free(LanguageModel* p);

// One sequence among the rows of a layer stack (Qwen3GraphCtx::segments).
struct Qwen3Segment {
    int rows = 0;                      // its rows
    int keys = 0;                      // its keys: rows plus zero keys the mask hides (0: rows)
    ggml_tensor* attn_mask = nullptr;  // F16 or F32 [keys, rows] (0 visible, -inf hidden) or null: all visible
};

// What the layer stack reads besides the activations: the weights, the
// sequence shape, the position and visibility inputs and the numeric options.
struct Qwen3GraphCtx {
    ggml_context* ctx = nullptr;
    const Qwen3Config* cfg = nullptr;
    const Qwen3Layer* layers = nullptr;  // cfg->block_count entries
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* positions = nullptr;  // I32 [S], or [sum of rows] with segments
    ggml_tensor* attn_mask = nullptr;  // F16 [Sk, S, 1, B] (0 visible, -inf hidden) or null: all visible
    int S = 0;                         // positions per sequence
    int S_keys = 0;                    // Sk: keys per sequence, S plus zero keys the mask hides (0: S)
    int B = 1;                         // sequences
    // Sequences of different lengths in one stack: x is [H, sum of rows],
    // each segment's rows after the previous one's, and each attends only
    // within itself. When set, S, S_keys, B and attn_mask are not read.
    std::vector<Qwen3Segment> segments;
    ggml_type attn_type = GGML_TYPE_F32;          // type K, V and the attention weights are multiplied in
    std::vector<ggml_tensor*>* zeroed = nullptr;  // receives inputs the caller zeroes once allocated
    bool flash_attn = false;
    bool fp16_clamp = false;
    // Where the graph runs on the CPU backend: receives the state the graph's
    // own CPU operations read, which the caller keeps while it computes the
    // graph. Null: the graph uses ggml's operations only.
    std::vector<std::shared_ptr<const void>>* cpu_op_state = nullptr;
    bool panels = false;  // BF16 panel products for the attention and the BF16 matrices (LanguageModel::panels)
};

// Product of one of the model's matrices w with x, through the kernel the
// matrix was prepared for at load: panel_q8_mul_mat for Q8_0 panels (I8),
// panel_mul_mat for BF16 matrices when they are held in panels, else
// ggml_mul_mat. With state (the graph's cpu_op_state), the panel products'
// threads share their work as they come, through a queue kept in state.
ggml_tensor* language_model_weight_product(ggml_context* ctx, bool panels, ggml_tensor* w, ggml_tensor* x,
                                           std::vector<std::shared_ptr<const void>>* state = nullptr);

// Intermediate stages offered to a debug callback: per layer "norm1" (input
// norm), "attn" (attention output projection), "norm2" (post-attention norm),
// "mlp" (feed-forward output) and "out" (the layer's residual output).
using Qwen3DebugCb = std::function<void(int layer, const char* stage, ggml_tensor* t)>;

// Appends the layer stack and the output norm to g.ctx; x is [H, S] (B = 1)
// or [H, S, B]. Returns the normed hidden state of x's shape. The callback,
// when set, sees every stage as it is built and may mark it as an output.
// Fails only as ggml does (an assertion on inconsistent shapes).
ggml_tensor* language_model_build_layers(const Qwen3GraphCtx& g, ggml_tensor* x, const Qwen3DebugCb& debug = {});

// One sequence: ids K rows of S; logits S*K*V at (s*K + k)*V + v; empty on failure.
std::vector<float> language_model_forward(LanguageModel* p, const int32_t* ids, const int32_t* audio_mask,
                                          const int32_t* attn_mask, int K, int S, const char* dump_dir,
                                          const char* dump_name);

// The batched forward of one generation: init takes the masks (B items of S
// positions; the caller keeps them until free), forward_batched runs a step
// on ids B x K x S and answers the logits read (with T_audio >= 1 those of
// item 0's last and item 1's first T_audio rows, with 0 those of every row;
// empty on failure), free releases the graph kept from step to step.
void language_model_batch_init(LanguageModelBatch* c, const int32_t* audio_masks, const int32_t* attn_masks, int B,
                               int S);
std::vector<float> language_model_forward_batched(LanguageModel* p, const int32_t* ids, LanguageModelBatch* c, int K,
                                                  int T_audio, const char* dump_dir);
// The same pass written into `out` (resized; emptied on failure), whose
// memory is reused from one step to the next.
void language_model_forward_batched(LanguageModel* p, const int32_t* ids, LanguageModelBatch* c, int K, int T_audio,
                                    const char* dump_dir, std::vector<float>& out);
void language_model_batch_free(LanguageModel* p, LanguageModelBatch* c);

}  // namespace ot
