// Loading the codec: its quantiser, convolution stages and semantic model, each
// checked against the file's shapes and uploaded to its own backend buffer.
#include "codec.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "ostrel.h"

namespace ot {

// Decoder block channels halve from 1024 down to 32 over the five blocks; the encoder tables
// mirror this, doubling from 64 up to 2048.
const int kDacDecIn[5] = {1024, 512, 256, 128, 64};
const int kDacDecOut[5] = {512, 256, 128, 64, 32};
const int kDacEncIn[5] = {64, 128, 256, 512, 1024};
const int kDacEncOut[5] = {128, 256, 512, 1024, 2048};
// The strides multiply to 8*5*4*2*3 = 960, the per-frame factor the loaders print. Each encoder
// kernel is twice its stride and each pad is (stride+1)/2, the same rule dac_load applies to the
// decoder.
const int kDacStrides[5] = {8, 5, 4, 2, 3};
const int kDacKernels[5] = {16, 10, 8, 4, 6};
const int kDacPads[5] = {4, 3, 2, 1, 2};
// Dilations of the three residual units in every DAC block, in order.
const int kDacDilations[3] = {1, 3, 9};
// The feature-extractor strides multiply to 5*2^6 = 320, the cumulative stride hubert_feat_load
// reports.
const int kHubertKernels[7] = {10, 3, 3, 3, 3, 2, 2};
const int kHubertStrides[7] = {5, 2, 2, 2, 2, 2, 2};

// Frees the buffer before its metadata context and nulls both. A second call, or a call on a stage
// that never allocated, does nothing.
void StageBuf::free() {
    if (buf) ggml_backend_buffer_free(buf);
    if (ctx) ggml_free(ctx);
    buf = nullptr;
    ctx = nullptr;
}

namespace {

constexpr float kMiB = 1.0f / 1048576.0f;

// The context only holds tensor headers (no_alloc), sized for n_tensors of them plus 1024 bytes of
// slack, so every T call on this stage must fit that count. The data lives in the backend buffer
// that stage_alloc creates later. Failure throws rather than returning false.
void stage_ctx(StageBuf& s, size_t n_tensors) {
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() * n_tensors + 1024;
    p.no_alloc = true;
    s.ctx = ggml_init(p);
    if (!s.ctx) ot_throw("[PipelineCodec] cannot create a stage context");
}

// Takes one to four sizes, innermost first. Dimensions not given stay 1, so T(s, type, {C}) is a
// vector of C.
ggml_tensor* T(StageBuf& s, ggml_type type, std::initializer_list<int64_t> ne) {
    int64_t d[4] = {1, 1, 1, 1};
    int n = 0;
    for (int64_t v : ne) d[n++] = v;
    return ggml_new_tensor(s.ctx, type, n, d);
}

// Allocates one backend buffer for every tensor declared on the stage, so all T calls must come
// before this. On failure the message goes to stderr and ctx stays set for StageBuf::free. The
// buffer is tagged for the scheduler as holding weights.
bool stage_alloc(StageBuf& s, ggml_backend_t backend, const char* fatal) {
    s.buf = ggml_backend_alloc_ctx_tensors(s.ctx, backend);
    if (!s.buf) {
        std::fputs(fatal, stderr);
        return false;
    }
    ggml_backend_buffer_set_usage(s.buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return true;
}

// Converts bytes to MiB for the load messages, by way of float; 1048576 bytes print as 1.0.
double mb(size_t bytes) { return static_cast<double>(static_cast<float>(bytes) * kMiB); }
size_t buf_size(const StageBuf& s) { return s.buf ? ggml_backend_buffer_get_size(s.buf) : 0; }

// Both snake tensors are [1, C], one value per channel.
void snake_tensors(StageBuf& s, Snake& sn, int C) {
    sn.alpha = T(s, GGML_TYPE_F32, {1, C});
    sn.inv = T(s, GGML_TYPE_F32, {1, C});
}

// Both tensors are filled from the same file entry; only the flag passed to weights_load_alpha
// differs.
void snake_load(Snake& sn, const GGUFModel& m, const std::string& name) {
    weights_load_alpha(sn.alpha, m, name.c_str(), false);
    weights_load_alpha(sn.inv, m, name.c_str(), true);
}

// A residual unit is a kernel-7 convolution followed by a kernel-1 convolution, each from C to C
// channels. Kernels are declared [K, IC, OC]. The dilation is stored for later use and is not used
// here.
void res_unit_tensors(StageBuf& s, DACResUnit& u, int C, int dilation) {
    snake_tensors(s, u.snake1, C);
    u.conv1_w = T(s, GGML_TYPE_F16, {7, C, C});
    u.conv1_b = T(s, GGML_TYPE_F32, {C});
    snake_tensors(s, u.snake2, C);
    u.conv2_w = T(s, GGML_TYPE_F16, {1, C, C});
    u.conv2_b = T(s, GGML_TYPE_F32, {C});
    u.dilation = dilation;
}

// p is the unit's prefix, e.g. 'acoustic_decoder.block.0.res_unit1'. The tensors must already be
// allocated.
void res_unit_load(DACResUnit& u, const GGUFModel& m, const std::string& p) {
    snake_load(u.snake1, m, p + ".snake1.alpha");
    weights_load_conv_f16(u.conv1_w, m, (p + ".conv1.weight").c_str());
    weights_load_bias_f32(u.conv1_b, m, (p + ".conv1.bias").c_str());
    snake_load(u.snake2, m, p + ".snake2.alpha");
    weights_load_conv_f16(u.conv2_w, m, (p + ".conv2.weight").c_str());
    weights_load_bias_f32(u.conv2_b, m, (p + ".conv2.bias").c_str());
}

// Rewrites a loaded kernel [K, IC, OC] as [K*IC, OC] with the taps
// outermost in each row (element j*IC + ic of row oc): the decoder's
// channel-major convolution multiplies each tap's [IC, OC] block by a view of
// its input. Same bytes, same type; runs before any graph uses the tensor.
void kernel_taps_major(ggml_tensor* w) {
    // For the decoder's first convolution, K=7, IC=256 and OC=1024 become [1792, 1024]. Element
    // oc=0, ic=1, j=2 moves from (0*256+1)*7+2 = 9 to (0*7+2)*256+1 = 513.
    const int64_t K = w->ne[0], IC = w->ne[1], OC = w->ne[2];
    // Works on a host copy as F16 elements, so the tensor must be F16; every kernel passed here is
    // declared F16 in dac_load. It must already hold the file's data, because that data is read
    // back.
    std::vector<ggml_fp16_t> a(static_cast<size_t>(ggml_nelements(w))), b(a.size());
    ggml_backend_tensor_get(w, a.data(), 0, ggml_nbytes(w));
    for (int64_t oc = 0; oc < OC; ++oc)
        for (int64_t ic = 0; ic < IC; ++ic)
            for (int64_t j = 0; j < K; ++j)
                b[static_cast<size_t>((oc * K + j) * IC + ic)] = a[static_cast<size_t>((oc * IC + ic) * K + j)];
    ggml_backend_tensor_set(w, b.data(), 0, ggml_nbytes(w));
    // Only the header changes: ne and nb now describe a contiguous [K*IC, OC] matrix over the same
    // buffer, with nb[0] still the element size and ne[3] left at 1.
    w->ne[0] = K * IC;
    w->ne[1] = OC;
    w->ne[2] = 1;
    w->nb[1] = w->nb[0] * static_cast<size_t>(w->ne[0]);
    w->nb[2] = w->nb[1] * static_cast<size_t>(OC);
    w->nb[3] = w->nb[2];
}

// Declares every tensor first, allocates them all in one buffer, fills them from the file, and
// finally reorders the ordinary convolution kernels. A failed allocation returns false with the
// context left for codec_free.
bool dac_load(DACDecoder& d, const GGUFModel& m, ggml_backend_t backend) {
    stage_ctx(d.mem, 512);
    // Takes the 256 channels that fc2 produces in rvq_load up to the 1024 of the first block.
    d.conv1_w = T(d.mem, GGML_TYPE_F16, {7, 256, 1024});
    d.conv1_b = T(d.mem, GGML_TYPE_F32, {1024});
    for (int i = 0; i < 5; ++i) {
        DACDecoderBlock& b = d.blocks[i];
        const int s = kDacStrides[i];
        b.in_ch = kDacDecIn[i];
        b.out_ch = kDacDecOut[i];
        b.stride = s;
        // By the usual transposed-convolution length rule, kernel 2s, padding (s+1)/2 and output
        // padding s%2 turn L samples into exactly s*L. For s=5: (L-1)*5 - 2*3 + 10 + 1 = 5L. For
        // s=8: (L-1)*8 - 8 + 16 + 0 = 8L.
        b.kernel = 2 * s;
        b.padding = (s + 1) / 2;
        b.output_padding = s % 2;
        snake_tensors(d.mem, b.snake1, b.in_ch);
        // The transposed-convolution weight is a two-dimensional [in_ch, kernel*out_ch] matrix in
        // the layout weights_load_conv_t1 writes. It is not passed to kernel_taps_major.
        b.conv_t1_w = T(d.mem, GGML_TYPE_F16, {b.in_ch, static_cast<int64_t>(b.kernel) * b.out_ch});
        b.conv_t1_b = T(d.mem, GGML_TYPE_F32, {b.out_ch});
        for (int j = 0; j < 3; ++j) res_unit_tensors(d.mem, b.res_units[j], b.out_ch, kDacDilations[j]);
    }
    // The final snake and convolution take the last block's 32 channels down to one output
    // channel.
    snake_tensors(d.mem, d.snake1, 32);
    d.conv2_w = T(d.mem, GGML_TYPE_F16, {7, 32, 1});
    d.conv2_b = T(d.mem, GGML_TYPE_F32, {1});
    if (!stage_alloc(d.mem, backend, "[DAC] FATAL: failed to allocate weight buffer\n")) return false;

    weights_load_conv_f16(d.conv1_w, m, "acoustic_decoder.conv1.weight");
    weights_load_bias_f32(d.conv1_b, m, "acoustic_decoder.conv1.bias");
    for (int i = 0; i < 5; ++i) {
        DACDecoderBlock& b = d.blocks[i];
        const std::string p = "acoustic_decoder.block." + std::to_string(i);
        snake_load(b.snake1, m, p + ".snake1.alpha");
        weights_load_conv_t1(b.conv_t1_w, m, (p + ".conv_t1.weight").c_str());
        weights_load_bias_f32(b.conv_t1_b, m, (p + ".conv_t1.bias").c_str());
        for (int j = 0; j < 3; ++j) res_unit_load(b.res_units[j], m, p + ".res_unit" + std::to_string(j + 1));
    }
    snake_load(d.snake1, m, "acoustic_decoder.snake1.alpha");
    weights_load_conv_f16(d.conv2_w, m, "acoustic_decoder.conv2.weight");
    weights_load_bias_f32(d.conv2_b, m, "acoustic_decoder.conv2.bias");
    // Reordering comes after all loads, because it reads the loaded bytes back from the backend.
    kernel_taps_major(d.conv1_w);
    kernel_taps_major(d.conv2_w);
    for (DACDecoderBlock& b : d.blocks) {
        for (DACResUnit& u : b.res_units) {
            kernel_taps_major(u.conv1_w);
            kernel_taps_major(u.conv2_w);
        }
    }
    // 960 is the stride product 8*5*4*2*3, which matches the hop_length checked in
    // codec_load_impl.
    std::fprintf(stderr, "[DAC] Loaded: 5 blocks, upsample %dx (8*5*4*2*3), 24 kHz mono out, weights %.1f MB\n", 960,
                 mb(buf_size(d.mem)));
    return true;
}

// Mirrors the decoder in reverse: each block runs its three residual units at in_ch, then a snake
// and a strided convolution up to out_ch. By the usual length rule, kernel 2s with padding (s+1)/2
// turns a length L divisible by s into L/s; for s=8, (L + 8 - 16)/8 + 1 = L/8. No kernel here is
// reordered.
bool dac_enc_load(DACEncoder& e, const GGUFModel& m, ggml_backend_t backend) {
    stage_ctx(e.mem, 512);
    e.conv1_w = T(e.mem, GGML_TYPE_F16, {7, 1, 64});
    e.conv1_b = T(e.mem, GGML_TYPE_F32, {64});
    for (int i = 0; i < 5; ++i) {
        DACEncoderBlock& b = e.blocks[i];
        b.in_ch = kDacEncIn[i];
        b.out_ch = kDacEncOut[i];
        b.stride = kDacStrides[i];
        b.kernel = kDacKernels[i];
        b.padding = kDacPads[i];
        for (int j = 0; j < 3; ++j) res_unit_tensors(e.mem, b.res_units[j], b.in_ch, kDacDilations[j]);
        snake_tensors(e.mem, b.snake1, b.in_ch);
        b.conv1_w = T(e.mem, GGML_TYPE_F16, {b.kernel, b.in_ch, b.out_ch});
        b.conv1_b = T(e.mem, GGML_TYPE_F32, {b.out_ch});
    }
    // The final snake and kernel-3 convolution bring 2048 channels down to 256.
    snake_tensors(e.mem, e.snake1, 2048);
    e.conv2_w = T(e.mem, GGML_TYPE_F16, {3, 2048, 256});
    e.conv2_b = T(e.mem, GGML_TYPE_F32, {256});
    if (!stage_alloc(e.mem, backend, "[DAC-Enc] FATAL: failed to allocate weight buffer\n")) return false;

    weights_load_conv_f16(e.conv1_w, m, "acoustic_encoder.conv1.weight");
    weights_load_bias_f32(e.conv1_b, m, "acoustic_encoder.conv1.bias");
    for (int i = 0; i < 5; ++i) {
        DACEncoderBlock& b = e.blocks[i];
        const std::string p = "acoustic_encoder.block." + std::to_string(i);
        for (int j = 0; j < 3; ++j) res_unit_load(b.res_units[j], m, p + ".res_unit" + std::to_string(j + 1));
        snake_load(b.snake1, m, p + ".snake1.alpha");
        weights_load_conv_f16(b.conv1_w, m, (p + ".conv1.weight").c_str());
        weights_load_bias_f32(b.conv1_b, m, (p + ".conv1.bias").c_str());
    }
    snake_load(e.snake1, m, "acoustic_encoder.snake1.alpha");
    weights_load_conv_f16(e.conv2_w, m, "acoustic_encoder.conv2.weight");
    weights_load_bias_f32(e.conv2_b, m, "acoustic_encoder.conv2.bias");
    std::fprintf(stderr, "[DAC-Enc] Loaded: 5 blocks, downsample %dx (8*5*4*2*3), 24 kHz mono in, weights %.1f MB\n",
                 960, mb(buf_size(e.mem)));
    return true;
}

// Uses 768 channels throughout. The residual-unit convolutions carry no bias and use dilation 1;
// only each block's own convolution has a bias. The thirteen tensors fit the 64-tensor context.
bool sem_enc_load(SemEncoder& s, const GGUFModel& m, ggml_backend_t backend) {
    stage_ctx(s.mem, 64);
    s.conv_w = T(s.mem, GGML_TYPE_F16, {3, 768, 768});
    for (auto& b : s.blocks) {
        for (auto& u : b.res_units) {
            u.conv1_w = T(s.mem, GGML_TYPE_F16, {3, 768, 768});
            u.conv2_w = T(s.mem, GGML_TYPE_F16, {1, 768, 768});
            u.dilation = 1;
        }
        b.conv_w = T(s.mem, GGML_TYPE_F16, {3, 768, 768});
        b.conv_b = T(s.mem, GGML_TYPE_F32, {768});
    }
    if (!stage_alloc(s.mem, backend, "[Sem-Enc] FATAL: failed to allocate weight buffer\n")) return false;
    weights_load_conv_f16(s.conv_w, m, "encoder_semantic.conv.weight");
    for (int bi = 0; bi < 2; ++bi) {
        SemBlock& b = s.blocks[bi];
        const std::string p = "encoder_semantic.conv_blocks." + std::to_string(bi);
        for (int u = 0; u < 2; ++u) {
            const std::string up = p + ".res_units." + std::to_string(u);
            weights_load_conv_f16(b.res_units[u].conv1_w, m, (up + ".conv1.weight").c_str());
            weights_load_conv_f16(b.res_units[u].conv2_w, m, (up + ".conv2.weight").c_str());
        }
        weights_load_conv_f16(b.conv_w, m, (p + ".conv.weight").c_str());
        weights_load_bias_f32(b.conv_b, m, (p + ".conv.bias").c_str());
    }
    std::fprintf(stderr, "[Sem-Enc] Loaded: %d blocks, hidden=%d, no temporal downsample, weights %.1f MB\n", 2, 768,
                 mb(buf_size(s.mem)));
    return true;
}

// Seven layers of 512 channels. Only layer 0 reads the single input channel and has a norm, and
// has_norm also decides which tensors exist to load below. The nine tensors fit the 32-tensor
// context.
bool hubert_feat_load(HubertFeatExtractor& f, const GGUFModel& m, ggml_backend_t backend) {
    stage_ctx(f.mem, 32);
    for (int i = 0; i < 7; ++i) {
        HubertConvLayer& l = f.layers[i];
        l.kernel = kHubertKernels[i];
        l.stride = kHubertStrides[i];
        l.in_ch = i == 0 ? 1 : 512;
        l.out_ch = 512;
        l.has_norm = i == 0;
        l.conv_w = T(f.mem, GGML_TYPE_F16, {l.kernel, l.in_ch, 512});
        if (l.has_norm) {
            l.norm_w = T(f.mem, GGML_TYPE_F32, {512});
            l.norm_b = T(f.mem, GGML_TYPE_F32, {512});
        }
    }
    if (!stage_alloc(f.mem, backend, "[HuBERT-Feat] FATAL: failed to allocate weight buffer\n")) return false;
    for (int i = 0; i < 7; ++i) {
        const std::string p = "semantic_model.feature_extractor.conv_layers." + std::to_string(i);
        weights_load_conv_f16(f.layers[i].conv_w, m, (p + ".conv.weight").c_str());
        if (f.layers[i].has_norm) {
            weights_load_bias_f32(f.layers[i].norm_w, m, (p + ".layer_norm.weight").c_str());
            weights_load_bias_f32(f.layers[i].norm_b, m, (p + ".layer_norm.bias").c_str());
        }
    }
    std::fprintf(stderr, "[HuBERT-Feat] Loaded: %d conv layers, cumul stride 320, weights %.1f MB\n", 7,
                 mb(buf_size(f.mem)));
    return true;
}

// Reads the file's stored type, so the tensor is declared in that type and
// weights_load_passthrough can copy its bytes unchanged.
ggml_type stored_matrix_type(const GGUFModel& m, const std::string& name) {
    gguf_model_expect_computable(m, name.c_str());  // also fails for a missing tensor
    return gguf_model_type(m, name.c_str());
}

bool hubert_proj_load(HubertProjection& h, const GGUFModel& m, ggml_backend_t backend) {
    const std::string wn = "semantic_model.feature_projection.projection.weight";
    // When the entry exists, its stored type is used. Otherwise the tensor is declared F32 and the
    // outcome rests on weights_load_passthrough.
    const ggml_type wt = gguf_model_meta(m, wn.c_str()) ? stored_matrix_type(m, wn) : GGML_TYPE_F32;
    stage_ctx(h.mem, 8);
    h.ln_w = T(h.mem, GGML_TYPE_F32, {512});
    h.ln_b = T(h.mem, GGML_TYPE_F32, {512});
    h.proj_w = T(h.mem, wt, {512, 768});
    h.proj_b = T(h.mem, GGML_TYPE_F32, {768});
    if (!stage_alloc(h.mem, backend, "[HuBERT-Proj] FATAL: failed to allocate weight buffer\n")) return false;
    weights_load_bias_f32(h.ln_w, m, "semantic_model.feature_projection.layer_norm.weight");
    weights_load_bias_f32(h.ln_b, m, "semantic_model.feature_projection.layer_norm.bias");
    weights_load_passthrough(h.proj_w, m, wn.c_str());
    weights_load_bias_f32(h.proj_b, m, "semantic_model.feature_projection.projection.bias");
    std::fprintf(stderr, "[HuBERT-Proj] Loaded: LN(%d) + Linear(%d -> %d), weights %.1f MB\n", 512, 512, 768,
                 mb(buf_size(h.mem)));
    return true;
}

// Loads two stages in one call. The positional convolution has kernel 128 and 48 input channels
// per group, that is 768/16 for the 16 groups printed. If the second allocation fails, the first
// stage stays allocated until codec_free.
bool hubert_pos_load(HubertPosConv& pc, HubertEncNorm& en, const GGUFModel& m, ggml_backend_t backend) {
    stage_ctx(pc.mem, 4);
    pc.conv_w = T(pc.mem, GGML_TYPE_F16, {128, 48, 768});
    pc.conv_b = T(pc.mem, GGML_TYPE_F32, {768});
    if (!stage_alloc(pc.mem, backend, "[HuBERT-PosConv] FATAL: failed to allocate weight buffer\n")) return false;
    weights_load_conv_f16(pc.conv_w, m, "semantic_model.encoder.pos_conv_embed.conv.weight");
    weights_load_bias_f32(pc.conv_b, m, "semantic_model.encoder.pos_conv_embed.conv.bias");
    stage_ctx(en.mem, 4);
    en.w = T(en.mem, GGML_TYPE_F32, {768});
    en.b = T(en.mem, GGML_TYPE_F32, {768});
    if (!stage_alloc(en.mem, backend, "[HuBERT-EncInit] FATAL: failed to allocate LN buffer\n")) return false;
    weights_load_bias_f32(en.w, m, "semantic_model.encoder.layer_norm.weight");
    weights_load_bias_f32(en.b, m, "semantic_model.encoder.layer_norm.bias");
    std::fprintf(stderr, "[HuBERT-EncInit] Loaded: pos_conv k=%d g=%d + LN(%d), weights %.1f MB\n", 128, 16, 768,
                 mb(buf_size(pc.mem) + buf_size(en.mem)));
    return true;
}

// Reads every matrix's stored type before creating the context, so an unusable or missing matrix
// fails before anything is allocated. Matrices keep their file type; biases and norms load as F32.
bool hubert_layer_load(HubertLayer& L, int l, const GGUFModel& m, ggml_backend_t backend) {
    const std::string p = "semantic_model.encoder.layers." + std::to_string(l) + ".";
    auto wtype = [&](const char* suffix) { return stored_matrix_type(m, p + suffix); };
    const ggml_type tq = wtype("attention.q_proj.weight"), tk = wtype("attention.k_proj.weight"),
                    tv = wtype("attention.v_proj.weight"), to = wtype("attention.out_proj.weight"),
                    ti = wtype("feed_forward.intermediate_dense.weight"),
                    tout = wtype("feed_forward.output_dense.weight");
    stage_ctx(L.mem, 32);
    L.q_w = T(L.mem, tq, {768, 768});
    L.q_b = T(L.mem, GGML_TYPE_F32, {768});
    L.k_w = T(L.mem, tk, {768, 768});
    L.k_b = T(L.mem, GGML_TYPE_F32, {768});
    L.v_w = T(L.mem, tv, {768, 768});
    L.v_b = T(L.mem, GGML_TYPE_F32, {768});
    L.o_w = T(L.mem, to, {768, 768});
    L.o_b = T(L.mem, GGML_TYPE_F32, {768});
    L.ffn_in_w = T(L.mem, ti, {768, 3072});
    L.ffn_in_b = T(L.mem, GGML_TYPE_F32, {3072});
    L.ffn_out_w = T(L.mem, tout, {3072, 768});
    L.ffn_out_b = T(L.mem, GGML_TYPE_F32, {768});
    L.ln_w = T(L.mem, GGML_TYPE_F32, {768});
    L.ln_b = T(L.mem, GGML_TYPE_F32, {768});
    L.final_ln_w = T(L.mem, GGML_TYPE_F32, {768});
    L.final_ln_b = T(L.mem, GGML_TYPE_F32, {768});
    char fatal[96];
    std::snprintf(fatal, sizeof fatal, "[HuBERT-Layer%d] FATAL: failed to allocate weight buffer\n", l);
    if (!stage_alloc(L.mem, backend, fatal)) return false;
    const struct {
        ggml_tensor* t;
        const char* name;
        bool weight;
    } fills[] = {
        {L.q_w, "attention.q_proj.weight", true},
        {L.q_b, "attention.q_proj.bias", false},
        {L.k_w, "attention.k_proj.weight", true},
        {L.k_b, "attention.k_proj.bias", false},
        {L.v_w, "attention.v_proj.weight", true},
        {L.v_b, "attention.v_proj.bias", false},
        {L.o_w, "attention.out_proj.weight", true},
        {L.o_b, "attention.out_proj.bias", false},
        {L.ffn_in_w, "feed_forward.intermediate_dense.weight", true},
        {L.ffn_in_b, "feed_forward.intermediate_dense.bias", false},
        {L.ffn_out_w, "feed_forward.output_dense.weight", true},
        {L.ffn_out_b, "feed_forward.output_dense.bias", false},
        {L.ln_w, "layer_norm.weight", false},
        {L.ln_b, "layer_norm.bias", false},
        {L.final_ln_w, "final_layer_norm.weight", false},
        {L.final_ln_b, "final_layer_norm.bias", false},
    };
    // Weights copy through in their stored type, matching the types declared above; everything
    // else loads as F32.
    for (const auto& f : fills) {
        const std::string n = p + f.name;
        if (f.weight) {
            weights_load_passthrough(f.t, m, n.c_str());
        } else {
            weights_load_bias_f32(f.t, m, n.c_str());
        }
    }
    return true;
}

// The quantiser, fc and fc2 go through the deferred weight context.
bool rvq_load(Codec* c, const GGUFModel& m) {
    // lat is the fixed latent width; dim and size come from the file's metadata, which
    // codec_load_impl has already bounded.
    const int64_t dim = c->codebook_dim, size = c->codebook_size, lat = kCodecLatent;
    // Both checks run only when the entry exists; a missing tensor is left to the weights_load
    // calls that follow.
    auto vec = [&](const std::string& n, int64_t len) {
        if (!gguf_model_meta(m, n.c_str())) return;
        gguf_model_expect_shape(m, n.c_str(), {len});
        gguf_model_expect_float_type(m, n.c_str(), true);
    };
    auto mat = [&](const std::string& n, int64_t ne0, int64_t ne1) {
        if (!gguf_model_meta(m, n.c_str())) return;
        gguf_model_expect_shape(m, n.c_str(), {ne0, ne1});
        gguf_model_expect_computable(m, n.c_str());
    };
    for (int q = 0; q < kCodecCodebooks; ++q) {
        RVQLayer& L = c->quantizers[q];
        const std::string p = "quantizer.quantizers." + std::to_string(q);
        const std::string en = p + ".codebook.embed";
        if (gguf_model_meta(m, en.c_str())) {
            gguf_model_expect_shape(m, en.c_str(), {dim, size});
            gguf_model_expect_float_type(m, en.c_str(), false);
        }
        L.embed = weights_load_tensor(c->weights, m, en.c_str());
        // Squared norms are computed once on the host from the file's raw bytes. They are read as
        // F32 when the loaded tensor is F32 and as BF16 otherwise. Codes are rows of dim values,
        // so element d of code c sits at c*dim + d. A code (3, 4) gives 25.
        const void* raw = gguf_model_data(m, en.c_str());
        if (!raw) {
            std::fprintf(stderr, "[RVQ] cannot read raw bytes of %s\n", en.c_str());
            return false;
        }
        std::unique_ptr<float[]> sq(new float[static_cast<size_t>(size)]);
        const bool f32 = L.embed->type == GGML_TYPE_F32;
        for (int64_t code = 0; code < size; ++code) {
            float s = 0.0f;
            for (int64_t d = 0; d < dim; ++d) {
                const int64_t i = code * dim + d;
                const float v = f32 ? static_cast<const float*>(raw)[i]
                                    : ggml_bf16_to_fp32(static_cast<const ggml_bf16_t*>(raw)[i]);
                s += v * v;
            }
            sq[static_cast<size_t>(code)] = s;
        }
        // The host array is moved into the weight set, which owns it from here on; it becomes one
        // more deferred tensor of length size.
        L.embed_sq = weights_add_f32_vector(c->weights, (p + ".codebook.embed_sq").c_str(), std::move(sq), size);
        mat(p + ".project_in.weight", lat, dim);
        vec(p + ".project_in.bias", dim);
        mat(p + ".project_out.weight", dim, lat);
        vec(p + ".project_out.bias", lat);
        L.project_in_w = weights_load_tensor(c->weights, m, (p + ".project_in.weight").c_str());
        L.project_in_b = weights_load_tensor_f32(c->weights, m, (p + ".project_in.bias").c_str());
        L.project_out_w = weights_load_tensor(c->weights, m, (p + ".project_out.weight").c_str());
        L.project_out_b = weights_load_tensor_f32(c->weights, m, (p + ".project_out.bias").c_str());
    }
    // fc2 maps the latent width to the 256 channels that the decoder's first convolution takes; fc
    // maps 1024 to 1024.
    mat("fc2.weight", lat, 256);
    vec("fc2.bias", 256);
    mat("fc.weight", 1024, 1024);
    vec("fc.bias", 1024);
    c->fc2_w = weights_load_tensor(c->weights, m, "fc2.weight");
    c->fc2_b = weights_load_tensor_f32(c->weights, m, "fc2.bias");
    c->fc_w = weights_load_tensor(c->weights, m, "fc.weight");
    c->fc_b = weights_load_tensor_f32(c->weights, m, "fc.bias");
    return true;
}

// The order matters. The file is opened and checked, the quantiser is queued into the deferred
// weight set and uploaded, each stage then gets its own buffer, the file is closed, and the
// scheduler is built last. Missing metadata returns false; unsupported values throw.
bool codec_load_impl(Codec* c, const char* path) {
    GGUFModel& m = c->model;
    if (!gguf_model_open(m, path)) return false;
    const uint32_t sr = gguf_model_key_u32(m, "ostrel.sample_rate");
    const uint32_t hop = gguf_model_key_u32(m, "ostrel.acoustic.hop_length");
    // A zero from gguf_model_key_u32 is taken as a missing key.
    if (sr == 0 || hop == 0) {
        ot_log(OT_LOG_ERROR, "[PipelineCodec] missing sample_rate or hop_length in GGUF");
        return false;
    }
    // A rate below 100 Hz gives a silence-trim hop of 0 (an endless loop), and
    // the decoder always yields 960 samples per frame.
    if (sr < 100 || sr > 192000)
        ot_throw("[PipelineCodec] sample_rate %u in '%s' is not supported (100 to 192000 Hz)", sr, path);
    if (hop != static_cast<uint32_t>(kCodecSamplesPerFrame))
        ot_throw("[PipelineCodec] hop_length %u in '%s' is not supported (the decoder makes %d samples per frame)", hop,
                 path, kCodecSamplesPerFrame);
    c->sample_rate = static_cast<int>(sr);
    c->hop_length = static_cast<int>(hop);

    weights_init(c->weights, 64);
    c->n_codebooks = kCodecCodebooks;
    const uint32_t cs = gguf_model_key_u32(m, "ostrel.codebook_size");
    const uint32_t cd = gguf_model_key_u32(m, "ostrel.codebook_dim");
    if (cs == 0 || cd == 0) {
        std::fprintf(stderr, "[RVQ] missing metadata: ostrel.codebook_size or codebook_dim\n");
        return false;
    }
    // Caps the codebook at 2^20 = 1048576 codes and 4096 dimensions, which bounds the host norm
    // array and the tensor shapes derived from them.
    if (cs > (1u << 20) || cd > 4096)
        ot_throw("[RVQ] codebook_size %u or codebook_dim %u in '%s' out of range", cs, cd, path);
    c->codebook_size = static_cast<int>(cs);
    c->codebook_dim = static_cast<int>(cd);
    if (!rvq_load(c, m)) return false;
    // The upload comes only after rvq_load has queued every quantiser and fc tensor.
    if (!weights_upload(c->weights, c->backends.backend)) return false;

    ggml_backend_t be = c->backends.backend;
    if (!dac_load(c->dac, m, be)) return false;
    if (!dac_enc_load(c->dac_enc, m, be)) return false;
    if (!sem_enc_load(c->sem_enc, m, be)) return false;
    if (!hubert_feat_load(c->hubert_feat, m, be)) return false;
    if (!hubert_proj_load(c->hubert_proj, m, be)) return false;
    if (!hubert_pos_load(c->hubert_pos, c->hubert_enc_norm, m, be)) return false;
    size_t total = 0;
    for (int l = 0; l < 12; ++l) {
        if (!hubert_layer_load(c->hubert_layers[l], l, m, be)) return false;
        total += buf_size(c->hubert_layers[l].mem);
    }
    ot_log(OT_LOG_INFO, "[HuBERT-Stack] Loaded: %d layers, hidden=%d heads=%d ffn=%d, weights %.1f MB", 12, 768, 12,
           3072, mb(total));
    // The file is closed after every stage has been filled.
    gguf_model_close(m);
    ot_log(OT_LOG_INFO, "[PipelineCodec] Loaded codec: sr=%d hop=%d backend=%s", c->sample_rate, c->hop_length,
           ggml_backend_name(be));

    // The scheduler always has the main backend. The CPU backend is added second only when it
    // exists and differs from the main one. It uses the device's host buffer type when the device
    // offers one, and the CPU default otherwise. 4096 is the graph size the scheduler is built
    // for.
    ggml_backend_t backends[2] = {be, nullptr};
    ggml_backend_buffer_type_t bufts[2] = {ggml_backend_get_default_buffer_type(be), nullptr};
    int n = 1;
    if (c->backends.cpu_backend && c->backends.cpu_backend != be) {
        backends[1] = c->backends.cpu_backend;
        ggml_backend_buffer_type_t host = nullptr;
        if (ggml_backend_dev_t dev = ggml_backend_get_device(be)) host = ggml_backend_dev_host_buffer_type(dev);
        bufts[1] = host ? host : ggml_backend_get_default_buffer_type(c->backends.cpu_backend);
        n = 2;
    }
    c->sched = ggml_backend_sched_new(backends, bufts, n, 4096, false, true);
    if (!c->sched) {
        ot_log(OT_LOG_ERROR, "[Load] failed to create scheduler");
        return false;
    }
    return true;
}

}  // namespace

// Clears whatever the Codec held before, so a Codec can be loaded again. The backends are set
// before loading because the loaders allocate on them. On false or on an exception the Codec is
// freed, which also resets its backends, and an exception is rethrown.
bool codec_load(Codec* c, const char* path, BackendPair pair) {
    codec_free(c);
    c->backends = pair;
    bool ok = false;
    try {
        ok = codec_load_impl(c, path);
    } catch (...) {
        codec_free(c);
        throw;
    }
    if (!ok) codec_free(c);
    return ok;
}

// A null Codec does nothing. The scheduler is freed first. Each stage's buffer is freed before its
// struct is reset, because the reset drops the handles. The backends are only forgotten, not
// freed, and every count is zeroed, so a second call finds nothing left to free.
void codec_free(Codec* c) {
    if (!c) return;
    if (c->sched) ggml_backend_sched_free(c->sched);
    c->sched = nullptr;
    for (auto& l : c->hubert_layers) l.mem.free();
    c->hubert_enc_norm.mem.free();
    c->hubert_pos.mem.free();
    c->hubert_proj.mem.free();
    c->hubert_feat.mem.free();
    c->sem_enc.mem.free();
    c->dac_enc.mem.free();
    c->dac.mem.free();
    weights_free(c->weights);
    gguf_model_close(c->model);
    const BackendPair keep{};
    c->n_codebooks = c->codebook_size = c->codebook_dim = 0;
    for (auto& q : c->quantizers) q = RVQLayer{};
    c->dac = DACDecoder{};
    c->dac_enc = DACEncoder{};
    c->sem_enc = SemEncoder{};
    c->hubert_feat = HubertFeatExtractor{};
    c->hubert_proj = HubertProjection{};
    c->hubert_pos = HubertPosConv{};
    c->hubert_enc_norm = HubertEncNorm{};
    for (auto& l : c->hubert_layers) l = HubertLayer{};
    c->fc_w = c->fc_b = c->fc2_w = c->fc2_b = nullptr;
    c->backends = keep;
    c->sample_rate = c->hop_length = 0;
}

}  // namespace ot
