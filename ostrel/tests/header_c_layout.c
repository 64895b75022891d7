/* The public header compiled as strict C: it must build without any C++ and
 * lay out the records as a C caller sees them, which header_test.cpp compares
 * with the library's own (C++) view. */
#include "header_c_layout.h"

#include <stddef.h>

#include "ostrel.h"

/* Every callback type, written as a C caller would. */
static void c_log(int level, const char* text, void* user) {
    (void)level;
    (void)text;
    (void)user;
}
/* Returns true only for a non-null user; it exists to give a C function of the callback's type. */
static bool c_cancel(void* user) { return user != NULL; }
/* True only when samples is non-null, n is positive and user is non-null. */
static bool c_chunk(const float* samples, int n, void* user) { return samples && n > 0 && user; }
static void c_progress(int done, int total, void* user) {
    (void)done;
    (void)total;
    (void)user;
}

/* Assigning the C functions to the header's fields, and c_log through the out parameter, makes the
   C compiler check each one against the declared callback types. */
void ot_c_callbacks(ot_tts_params* p, ot_log_cb* log) {
    p->cancel_cb = c_cancel;
    p->chunk_cb = c_chunk;
    p->progress_cb = c_progress;
    *log = c_log;
}

size_t ot_c_layout(size_t* out, size_t cap) {
    /* Sizes and offsets are read in this fixed order, so inserting or moving an entry shifts the
       position of every entry after it. */
    const size_t v[] = {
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
    /* Counted from the array, so adding an entry updates the count. */
    const size_t n = sizeof v / sizeof v[0];
    /* Copies at most cap entries but returns the full count, so a caller with a smaller buffer can
       see that the list was cut short. */
    for (size_t i = 0; i < n && i < cap; ++i) out[i] = v[i];
    return n;
}
