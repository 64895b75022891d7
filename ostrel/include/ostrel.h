/* libostrel: text-to-speech engine, C interface.
 *
 * Calling order: optionally ot_log_set; ot_init_default_params, set the paths;
 * ot_init; any number of ot_num_codebooks, ot_duration_sec_to_tokens,
 * ot_extract_voice_ref (free with ot_voice_ref_free) and ot_tts_default_params +
 * ot_synthesize (free buffered results with ot_audio_free); finally ot_free.
 * Every buffer the library hands out is released only through its own free
 * functions. Failures return NULL or a negative code; ot_last_error() tells why. */
#ifndef OSTREL_H
#define OSTREL_H

#include <stdbool.h>
#include <stdint.h>

#if defined(OSTREL_BUILDING)
#define OT_API __attribute__((visibility("default")))
#else
#define OT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define OT_ABI_VERSION 4

/* Log levels passed to the log callback; no other level is emitted. */
#define OT_LOG_INFO 1
#define OT_LOG_ERROR 3
typedef int ot_log_level;

/* Receives one log line (no trailing newline), valid only during the call.
 * Library lines arrive on the calling thread, ggml's on whichever thread
 * ggml logs from. */
typedef void (*ot_log_cb)(int level, const char* text, void* user);
/* Asked before synthesis starts and before each long-form chunk; true cancels
 * (ot_synthesize then returns -5). */
typedef bool (*ot_cancel_cb)(void* user);
/* Streaming mode: n mono samples at the codec's rate, valid only during the
 * call; false stops the synthesis (ot_synthesize then returns -5). */
typedef bool (*ot_chunk_cb)(const float* samples, int n, void* user);
/* Generation progress in codec frames: done of total, 0 <= done <= total. */
typedef void (*ot_progress_cb)(int done, int total, void* user);

/* Engine set-up. Fill with ot_init_default_params, then change single fields.
 * No field depends on abi_version. */
typedef struct ot_init_params {
    /* Interface version the caller was built against. Default OT_ABI_VERSION;
     * any value <= OT_ABI_VERSION is accepted, a larger one is refused. */
    int32_t abi_version;
    /* Path of the language-model GGUF file, which also holds the tokenizer.
     * Required (NULL fails ot_init). Default NULL. */
    const char* model_path;
    /* Path of the audio-codec GGUF file, or NULL: a handle without codec can
     * neither synthesize nor extract voice references. Default NULL. */
    const char* codec_path;
    /* Allow flash attention; honoured only when the main backend is a GPU.
     * Default true. */
    bool flash_attn;
    /* Clamp language-model activations to the FP16 range (+-65504).
     * Default false. */
    bool fp16_clamp;
} ot_init_params;

/* One synthesis request. Fill with ot_tts_default_params, then change single
 * fields. Strings are UTF-8 and only read during ot_synthesize. */
typedef struct ot_tts_params {
    /* Interface version the caller was built against. Default OT_ABI_VERSION;
     * a larger value is refused (-1). Fields marked below are read only from
     * records of that version or later, so older, shorter records are safe. */
    int32_t abi_version;
    /* Text to speak; NULL counts as empty. Default NULL. */
    const char* text;
    /* Language of the text: an ISO 639 code or an English language name in
     * any case; NULL, empty or unknown: none. Default NULL. */
    const char* language;
    /* Voice-design instruction; NULL or empty: none. An instruction that
     * cannot be resolved fails with -2. Default NULL. */
    const char* instruct;
    /* Target length in codec frames (25 per second for the shipped codec);
     * 0 or less estimates it from the text; above 0 forces one generation
     * without chunking. Default 0. */
    int32_t T;
    /* Seconds of speech per long-form chunk; 0 or less turns long-form off.
     * Default 15.0. */
    float chunk_duration_sec;
    /* Estimated length in seconds above which the text is synthesized
     * long-form, in chunks. Default 30.0. */
    float chunk_threshold_sec;
    /* Put the denoise marker into the prompt when a voice reference is in
     * use. Default true. */
    bool denoise;
    /* Complete the reference transcript's end punctuation and silence-trim
     * the reference audio before use. Default true. */
    bool preprocess_prompt;
    /* Generation steps, >= 0 (negative fails with -3; 0 produces no speech
     * and fails). Default 32. */
    int32_t num_step;
    /* Classifier-free guidance strength, >= 0; exactly 0 turns guidance off.
     * Default 2.0. */
    float guidance_scale;
    /* Time shift of the unmasking schedule, > 0; below 1 commits few
     * positions early and many late, 1 is linear. Default 0.1. */
    float t_shift;
    /* Score penalty per codebook index (log-probability units): higher
     * codebooks are committed later. Default 5.0. */
    float layer_penalty;
    /* Temperature of the Gumbel noise on position scores; 0 or less: none.
     * Default 5.0. */
    float position_temperature;
    /* Temperature of class sampling; 0 or less takes the most probable class.
     * Default 0.0. */
    float class_temperature;
    /* Key of the noise generator: one seed gives one result. Default 42. */
    int64_t seed;
    /* Voice reference codes, K rows of ref_T frames, codebook-major as
     * ot_voice_ref holds them; each in [0, audio vocabulary) and not the mask
     * id. Used when set and ref_T > 0; not together with ref_audio_24k (-1).
     * Default NULL. */
    const int32_t* ref_audio_tokens;
    /* Frames of ref_audio_tokens, >= 0. Default 0. */
    int32_t ref_T;
    /* Reference audio, mono float samples at 24000 Hz (nominally in [-1, 1]), encoded to
     * codes before use. Used when set and ref_audio_len > 0. Default NULL. */
    const float* ref_audio_24k;
    /* Samples of ref_audio_24k, >= 0. Default 0. */
    int32_t ref_audio_len;
    /* Transcript of the reference; NULL counts as empty, ignored without a
     * reference. Default NULL. */
    const char* ref_text;
    /* Existing folder that receives debug dumps of the stages, or NULL (no
     * dumps). Default NULL. */
    const char* dump_dir;
    /* Cancellation poll, or NULL. Default NULL. */
    ot_cancel_cb cancel_cb;
    /* Passed to cancel_cb. Default NULL. */
    void* cancel_user;
    /* When set, synthesis streams its audio through it (streaming mode) and
     * the output record may be NULL. Default NULL (buffered mode). */
    ot_chunk_cb chunk_cb;
    /* Passed to chunk_cb. Default NULL. */
    void* chunk_user;
    /* Silence shortening, level setting, fades and edge padding of the
     * result. Read only when abi_version >= 3, otherwise true. Default true. */
    bool postprocess;
    /* Progress callback, or NULL. Read only when abi_version >= 4, otherwise
     * absent. Default NULL. */
    ot_progress_cb progress_cb;
    /* Passed to progress_cb. Read only when abi_version >= 4. Default NULL. */
    void* progress_user;
} ot_tts_params;

/* Buffered synthesis result; release with ot_audio_free. */
typedef struct ot_audio {
    float* samples;      /* mono samples in [-1, 1], malloc'd by the library */
    int32_t n_samples;   /* number of samples, >= 0 */
    int32_t sample_rate; /* the codec's rate in Hz (24000 for the shipped codec) */
    int32_t channels;    /* always 1 */
} ot_audio;

/* Voice reference codes; release with ot_voice_ref_free. */
typedef struct ot_voice_ref {
    int32_t* codes; /* K x T codes, codebook-major (codes[k * T + t]), malloc'd by the library */
    int32_t T;      /* frames (25 per second of usable audio for the shipped codec) */
    int32_t K;      /* codebooks (8 for the shipped codec) */
} ot_voice_ref;

/* Engine handle: one loaded model pair. Not for two threads at once;
 * different handles may run on different threads. */
typedef struct ot_context ot_context;

/* Return codes of ot_synthesize and ot_extract_voice_ref:
 *    0  success
 *   -1  bad arguments: NULL handle or record, no output record in buffered
 *       mode, a record of a newer interface, no codec (ot_synthesize),
 *       reference audio and codes together, reference audio too short
 *   -2  the voice-design instruction cannot be resolved
 *   -3  failure inside the engine
 *   -4  a result buffer could not be allocated
 *   -5  cancelled by cancel_cb, or chunk_cb returned false */

/* Returns OT_ABI_VERSION (4). */
OT_API int ot_abi_version(void);
/* Returns the static build text "863933d (2026-09-17)". */
OT_API const char* ot_version(void);
/* Returns the calling thread's last error text; "" (never NULL) when none was
 * set on this thread. Valid until the next failing call on this thread.
 * Successful calls do not clear it. */
OT_API const char* ot_last_error(void);
/* Installs the process-wide log callback (NULL: standard error). Call before
 * other threads use the library. */
OT_API void ot_log_set(ot_log_cb cb, void* user);

/* Write every field's default into *p (p must be valid). */
OT_API void ot_init_default_params(ot_init_params* p);
OT_API void ot_tts_default_params(ot_tts_params* p);

/* Loads the model (and the codec when codec_path is set). Returns a new handle,
 * or NULL with ot_last_error set on any failure (nothing is left allocated). */
OT_API ot_context* ot_init(const ot_init_params* p);
/* Releases a handle; NULL does nothing. */
OT_API void ot_free(ot_context* ot);

/* Synthesizes p->text. Buffered mode (no chunk_cb): frees what *out holds,
 * then fills it. Streaming mode: audio goes to chunk_cb, out may be NULL.
 * Returns 0, or -1 to -5 (see above) with ot_last_error set; on failure a
 * given *out is cleared. */
OT_API int ot_synthesize(ot_context* ot, const ot_tts_params* p, ot_audio* out);
/* Returns the codec frames for a duration: max(1, trunc(seconds * rate / hop)),
 * INT_MAX when larger; 1 (not a negative code) for a NULL handle or one
 * without codec, with ot_last_error set. */
OT_API int ot_duration_sec_to_tokens(ot_context* ot, float seconds);
/* Returns the language model's codebook count K; 0 for a NULL handle. */
OT_API int ot_num_codebooks(ot_context* ot);
/* Encodes n mono 24 kHz samples into voice reference codes: frees what *out
 * holds, then fills it. Returns 0; -1 (NULL argument, fewer samples than one
 * codec hop, nothing left after trimming), -3 (no codec, encoding failed) or
 * -4, with ot_last_error set and a given *out zeroed. */
OT_API int ot_extract_voice_ref(ot_context* ot, const float* ref_audio_24k, int n, ot_voice_ref* out);

/* Free the buffer a result holds and zero the record; NULL and an already
 * zeroed record do nothing. */
OT_API void ot_voice_ref_free(ot_voice_ref* r);
OT_API void ot_audio_free(ot_audio* a);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_H */
