// The audio codec stage: residual vector quantiser, acoustic decoder and
// encoder, semantic encoder and HuBERT, loaded from the codec GGUF file.
#pragma once

#include <cstdint>

#include "backend.h"
#include "codec_stages.h"
#include "weights.h"

namespace ot {

constexpr int kCodecCodebooks = 8;
constexpr int kCodecLatent = 1024;
constexpr int kCodecSamplesPerFrame = 960;

struct RVQLayer {
    ggml_tensor* embed = nullptr;     // [codebook_dim, codebook_size]
    ggml_tensor* embed_sq = nullptr;  // [codebook_size]
    ggml_tensor* project_in_w = nullptr;
    ggml_tensor* project_in_b = nullptr;
    ggml_tensor* project_out_w = nullptr;
    ggml_tensor* project_out_b = nullptr;
};

struct Codec {
    GGUFModel model;
    int n_codebooks = 0;
    int codebook_size = 0;
    int codebook_dim = 0;
    RVQLayer quantizers[kCodecCodebooks];
    DACDecoder dac;
    DACEncoder dac_enc;
    SemEncoder sem_enc;
    HubertFeatExtractor hubert_feat;
    HubertProjection hubert_proj;
    HubertPosConv hubert_pos;
    HubertEncNorm hubert_enc_norm;
    HubertLayer hubert_layers[12];
    ggml_tensor* fc_w = nullptr;
    ggml_tensor* fc_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
    WeightCtx weights;
    BackendPair backends;
    ggml_backend_sched_t sched = nullptr;
    int sample_rate = 0;
    int hop_length = 0;
};

// Loads the codec file onto the pair's backends. False (or throws with the
// reason) on a file it cannot use, with `c` freed.
bool codec_load(Codec* c, const char* path, BackendPair pair);
// Releases every stage and the scheduler; the backends stay with their owner.
void codec_free(Codec* c);

}  // namespace ot
