// Weight records of the codec's convolution stages: the DAC-style acoustic
// decoder and encoder, the semantic encoder and the HuBERT semantic model.
// Each stage owns one tensor context and one backend buffer.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

namespace ot {

struct StageBuf {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    void free();
};

struct Snake {
    ggml_tensor* alpha = nullptr;  // [1, C]
    ggml_tensor* inv = nullptr;    // 1 / (alpha + 1e-9), [1, C]
};

// In the decoder the kernels are [K*C, C] taps-major (see kernel_taps_major).
struct DACResUnit {
    Snake snake1;
    ggml_tensor* conv1_w = nullptr;  // [7, C, C]
    ggml_tensor* conv1_b = nullptr;  // [C]
    Snake snake2;
    ggml_tensor* conv2_w = nullptr;  // [1, C, C]
    ggml_tensor* conv2_b = nullptr;
    int dilation = 1;
};

struct DACDecoderBlock {
    Snake snake1;
    ggml_tensor* conv_t1_w = nullptr;  // F16 [in, 2s*out], rows oc*K + k
    ggml_tensor* conv_t1_b = nullptr;  // [out]
    DACResUnit res_units[3];
    int in_ch = 0, out_ch = 0, stride = 0, kernel = 0, padding = 0, output_padding = 0;
};

struct DACDecoder {
    ggml_tensor* conv1_w = nullptr;  // [7*256, 1024] taps-major
    ggml_tensor* conv1_b = nullptr;
    DACDecoderBlock blocks[5];
    Snake snake1;                    // [1, 32]
    ggml_tensor* conv2_w = nullptr;  // [7*32, 1] taps-major
    ggml_tensor* conv2_b = nullptr;
    StageBuf mem;
};

struct DACEncoderBlock {
    DACResUnit res_units[3];
    Snake snake1;
    ggml_tensor* conv1_w = nullptr;  // [2s, in, out]
    ggml_tensor* conv1_b = nullptr;
    int in_ch = 0, out_ch = 0, stride = 0, kernel = 0, padding = 0;
};

struct DACEncoder {
    ggml_tensor* conv1_w = nullptr;  // [7, 1, 64]
    ggml_tensor* conv1_b = nullptr;
    DACEncoderBlock blocks[5];
    Snake snake1;                    // [1, 2048]
    ggml_tensor* conv2_w = nullptr;  // [3, 2048, 256]
    ggml_tensor* conv2_b = nullptr;
    StageBuf mem;
};

struct SemResUnit {
    ggml_tensor* conv1_w = nullptr;  // [3, 768, 768]
    ggml_tensor* conv2_w = nullptr;  // [1, 768, 768]
    int dilation = 1;
};

struct SemBlock {
    SemResUnit res_units[2];
    ggml_tensor* conv_w = nullptr;  // [3, 768, 768]
    ggml_tensor* conv_b = nullptr;
};

struct SemEncoder {
    ggml_tensor* conv_w = nullptr;  // [3, 768, 768]
    SemBlock blocks[2];
    StageBuf mem;
};

struct HubertConvLayer {
    ggml_tensor* conv_w = nullptr;  // [K, in, 512]
    ggml_tensor* norm_w = nullptr;  // layer 0 only
    ggml_tensor* norm_b = nullptr;
    int kernel = 0, stride = 0, in_ch = 0, out_ch = 512;
    bool has_norm = false;
};

struct HubertFeatExtractor {
    HubertConvLayer layers[7];
    StageBuf mem;
};

struct HubertProjection {
    ggml_tensor* ln_w = nullptr;  // [512]
    ggml_tensor* ln_b = nullptr;
    ggml_tensor* proj_w = nullptr;  // [512, 768], stored type
    ggml_tensor* proj_b = nullptr;  // [768]
    StageBuf mem;
};

struct HubertPosConv {
    ggml_tensor* conv_w = nullptr;  // F16 [128, 48, 768]
    ggml_tensor* conv_b = nullptr;  // [768]
    StageBuf mem;
};

struct HubertEncNorm {
    ggml_tensor* w = nullptr;  // [768]
    ggml_tensor* b = nullptr;
    StageBuf mem;
};

struct HubertLayer {
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* o_b = nullptr;
    ggml_tensor* ffn_in_w = nullptr;
    ggml_tensor* ffn_in_b = nullptr;  // [768, 3072]
    ggml_tensor* ffn_out_w = nullptr;
    ggml_tensor* ffn_out_b = nullptr;  // [3072, 768]
    ggml_tensor* ln_w = nullptr;
    ggml_tensor* ln_b = nullptr;
    ggml_tensor* final_ln_w = nullptr;
    ggml_tensor* final_ln_b = nullptr;
    StageBuf mem;
};

// Fixed block tables of the acoustic stacks.
extern const int kDacDecIn[5], kDacDecOut[5], kDacEncIn[5], kDacEncOut[5], kDacStrides[5], kDacKernels[5], kDacPads[5];
extern const int kDacDilations[3];
extern const int kHubertKernels[7], kHubertStrides[7];

}  // namespace ot
