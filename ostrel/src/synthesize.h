// Text to speech for one request: reference preparation, single-shot or
// chunked generation, joining, post-processing and streaming to a callback.
#pragma once

#include "bpe_tokenizer.h"
#include "codec.h"
#include "language_model.h"
#include "ostrel.h"
#include "voice_design.h"

namespace ot {

// Synthesizes params->text as ot_synthesize documents it: into `out`, or
// streamed to the chunk callback. Returns 0, or -1 (bad request), -2
// (instruction refused), -3 (synthesis failed), -4 (allocation failed), -5
// (cancelled or stopped by the chunk callback) with the error set.
int synthesize(LanguageModel* tts, Codec* codec, const BPETokenizer* tok, const VoiceDesign* design,
               const ot_tts_params* params, ot_audio* out);

}  // namespace ot
