// The public header as C and C++ callers see it: the same record layout from
// a strict C compile, and callbacks written in C.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "header_c_layout.h"
#include "ostrel.h"

namespace {

// Lists the size and each field offset of the four records as this C++ compile sees them, in the
// order ot_c_layout writes them, each record's size first. A field added to a record must be added
// here and on the C side at the same place.
std::vector<size_t> cpp_layout() {
    return {
        sizeof(ot_init_params),
        offsetof(ot_init_params, abi_version),
        offsetof(ot_init_params, model_path),
        offsetof(ot_init_params, codec_path),
        offsetof(ot_init_params, flash_attn),
        offsetof(ot_init_params, fp16_clamp),
        sizeof(ot_tts_params),
        offsetof(ot_tts_params, abi_version),
        offsetof(ot_tts_params, text),
        offsetof(ot_tts_params, language),
        offsetof(ot_tts_params, instruct),
        offsetof(ot_tts_params, T),
        offsetof(ot_tts_params, chunk_duration_sec),
        offsetof(ot_tts_params, chunk_threshold_sec),
        offsetof(ot_tts_params, denoise),
        offsetof(ot_tts_params, preprocess_prompt),
        offsetof(ot_tts_params, num_step),
        offsetof(ot_tts_params, guidance_scale),
        offsetof(ot_tts_params, t_shift),
        offsetof(ot_tts_params, layer_penalty),
        offsetof(ot_tts_params, position_temperature),
        offsetof(ot_tts_params, class_temperature),
        offsetof(ot_tts_params, seed),
        offsetof(ot_tts_params, ref_audio_tokens),
        offsetof(ot_tts_params, ref_T),
        offsetof(ot_tts_params, ref_audio_24k),
        offsetof(ot_tts_params, ref_audio_len),
        offsetof(ot_tts_params, ref_text),
        offsetof(ot_tts_params, dump_dir),
        offsetof(ot_tts_params, cancel_cb),
        offsetof(ot_tts_params, cancel_user),
        offsetof(ot_tts_params, chunk_cb),
        offsetof(ot_tts_params, chunk_user),
        offsetof(ot_tts_params, postprocess),
        offsetof(ot_tts_params, progress_cb),
        offsetof(ot_tts_params, progress_user),
        sizeof(ot_audio),
        offsetof(ot_audio, samples),
        offsetof(ot_audio, n_samples),
        offsetof(ot_audio, sample_rate),
        offsetof(ot_audio, channels),
        sizeof(ot_voice_ref),
        offsetof(ot_voice_ref, codes),
        offsetof(ot_voice_ref, T),
        offsetof(ot_voice_ref, K),
    };
}

TEST(PublicHeader, CAndCppAgreeOnEveryRecord) {
    const std::vector<size_t> want = cpp_layout();
    // Eight spare slots past the expected count let a longer C list still be written, so a
    // difference in count is caught by the ASSERT rather than hidden by the cap.
    std::vector<size_t> got(want.size() + 8, 0);
    const size_t n = ot_c_layout(got.data(), got.size());
    ASSERT_EQ(n, want.size());
    // Trimming to n drops the unused zero slots before the element-by-element comparison.
    got.resize(n);
    EXPECT_EQ(got, want);
}

TEST(PublicHeader, CCallbacksFitTheRecord) {
    ot_tts_params p;
    ot_tts_default_params(&p);
    // Starts null, so a non-null value afterwards shows that the C side wrote its logger.
    ot_log_cb log = nullptr;
    ot_c_callbacks(&p, &log);
    int user = 0;
    const float s = 0.5f;
    // The C-defined cancel and chunk callbacks are called through the C++ function pointer types,
    // and both are expected to return true; progress and log are only checked for being set.
    EXPECT_TRUE(p.cancel_cb(&user));
    EXPECT_TRUE(p.chunk_cb(&s, 1, &user));
    ASSERT_NE(p.progress_cb, nullptr);
    ASSERT_NE(log, nullptr);
}

}  // namespace
