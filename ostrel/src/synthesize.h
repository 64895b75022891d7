// Text to speech for one request: reference preparation, single-shot or
// chunked generation, joining, post-processing and streaming to a callback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"
#include "language_model.h"
#include "maskgit.h"
#include "ostrel.h"
#include "tokenizer.h"
#include "voice_design.h"

namespace ot {

// K rows of T codes for one piece of text, empty on failure; drives the
// language model's batched context through the masked generation loop.
std::vector<int32_t> pipeline_tts_generate(PipelineTTS* p, const BPETokenizer* tok, const std::string& text,
                                           const std::string& language, const std::string& instruct, int T,
                                           bool denoise, const MaskgitConfig& cfg, const std::string& ref_text,
                                           const int32_t* ref_audio_tokens, int ref_T, const char* dump_dir,
                                           uint32_t* rng_counter, MaskgitProgress progress_cb, void* progress_user);

// 0, or -1 (bad request), -2 (instruction refused), -3 (synthesis failed),
// -4 (allocation failed), -5 (cancelled or stopped by the chunk callback).
int pipeline_tts_synthesize(PipelineTTS* tts, PipelineCodec* codec, const BPETokenizer* tok, const VoiceDesign* design,
                            const ot_tts_params* params, ot_audio* out);

int pipeline_tts_duration_sec_to_tokens(const PipelineCodec* codec, float seconds);

}  // namespace ot
