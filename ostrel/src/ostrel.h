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

/* Log levels passed to the log callback. */
#define OT_LOG_INFO 1
#define OT_LOG_ERROR 3
typedef int ot_log_level;

typedef void (*ot_log_cb)(int level, const char* text, void* user);
typedef bool (*ot_cancel_cb)(void* user);
typedef bool (*ot_chunk_cb)(const float* samples, int n, void* user);
typedef void (*ot_progress_cb)(int done, int total, void* user);

typedef struct ot_init_params {
    int32_t abi_version;    /* interface version the caller was built against */
    const char* model_path; /* language model + tokenizer GGUF (required) */
    const char* codec_path; /* audio codec GGUF (optional) */
    bool flash_attn;        /* used only on GPU backends */
    bool fp16_clamp;        /* clamp activations to the FP16 range */
} ot_init_params;

typedef struct ot_tts_params {
    int32_t abi_version;
    const char* text;
    const char* language;
    const char* instruct;
    int32_t T;
    float chunk_duration_sec;
    float chunk_threshold_sec;
    bool denoise;
    bool preprocess_prompt;
    int32_t num_step;
    float guidance_scale;
    float t_shift;
    float layer_penalty;
    float position_temperature;
    float class_temperature;
    int64_t seed;
    const int32_t* ref_audio_tokens;
    int32_t ref_T;
    const float* ref_audio_24k;
    int32_t ref_audio_len;
    const char* ref_text;
    const char* dump_dir;
    ot_cancel_cb cancel_cb;
    void* cancel_user;
    ot_chunk_cb chunk_cb;
    void* chunk_user;
    /* read only when abi_version >= 3 */
    bool postprocess;
    /* read only when abi_version >= 4 */
    ot_progress_cb progress_cb;
    void* progress_user;
} ot_tts_params;

typedef struct ot_audio {
    float* samples;
    int32_t n_samples;
    int32_t sample_rate;
    int32_t channels;
} ot_audio;

typedef struct ot_voice_ref {
    int32_t* codes; /* K x T, codebook-major: codes[k * T + t] */
    int32_t T;
    int32_t K;
} ot_voice_ref;

typedef struct ot_context ot_context;

OT_API int ot_abi_version(void);
OT_API const char* ot_version(void);
OT_API const char* ot_last_error(void);
OT_API void ot_log_set(ot_log_cb cb, void* user);

OT_API void ot_init_default_params(ot_init_params* p);
OT_API void ot_tts_default_params(ot_tts_params* p);

OT_API ot_context* ot_init(const ot_init_params* p);
OT_API void ot_free(ot_context* ot);

OT_API int ot_synthesize(ot_context* ot, const ot_tts_params* p, ot_audio* out);
OT_API int ot_duration_sec_to_tokens(ot_context* ot, float seconds);
OT_API int ot_num_codebooks(ot_context* ot);
OT_API int ot_extract_voice_ref(ot_context* ot, const float* ref_audio_24k, int n, ot_voice_ref* out);

OT_API void ot_voice_ref_free(ot_voice_ref* r);
OT_API void ot_audio_free(ot_audio* a);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_H */
