// The engine handle behind the C interface's opaque ot_context: one loaded
// model pair with its backends. The C interface owns it; benchmarks read it.
#pragma once

#include "backend.h"
#include "bpe_tokenizer.h"
#include "codec.h"
#include "language_model.h"
#include "ostrel.h"
#include "voice_design.h"

struct ot_context {
    ot::BackendPair backends;
    ot::LanguageModel tts;
    ot::Codec codec;
    ot::BPETokenizer tokenizer;
    ot::VoiceDesign voice_design;
    bool codec_loaded = false;
};
