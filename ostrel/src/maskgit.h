// Masked iterative generation: prompts, the unmasking schedule and the loop
// that fills K codebook rows of T frames over a number of steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe_tokenizer.h"

namespace ot {

struct MaskgitConfig {
    int32_t num_step = 32;
    float guidance_scale = 2.0f;
    float t_shift = 0.1f;
    float layer_penalty = 5.0f;
    float position_temperature = 5.0f;
    float class_temperature = 0.0f;
    int64_t seed = 42;
};

// Tags that are tokenised on their own inside the text.
inline constexpr const char* kPromptNonverbalTags[13] = {
    "[laughter]",    "[sigh]",        "[confirmation-en]",    "[question-en]", "[question-ah]",
    "[question-oh]", "[question-ei]", "[question-yi]",        "[surprise-ah]", "[surprise-oh]",
    "[surprise-wa]", "[surprise-yo]", "[dissatisfaction-hnn]"};

// tau_0..tau_n of the time-shifted schedule, single precision.
std::vector<float> maskgit_schedule_taus(int num_step, float t_shift);

// Positions committed at each of num_step steps out of `total`; the last step
// takes the remainder. num_step 0 gives no steps; a negative one throws.
std::vector<int64_t> maskgit_unmask_counts(int num_step, float t_shift, int64_t total);

// The prompt's first string: denoise marker (only with reference codes),
// language id and instruction between their markers.
std::string maskgit_prompt_prefix(std::string_view language, std::string_view instruct, bool with_denoise);

// The prompt's text part: reference transcript and text trimmed, joined and
// normalised (line breaks dropped, blank runs collapsed, blanks next to CJK
// ideographs dropped, full-width parentheses made ASCII), between the text markers.
std::string maskgit_prompt_text(std::string_view ref_text, std::string_view text);

// Token ids of the text part, the nonverbal tags encoded on their own.
std::vector<int32_t> maskgit_encode_text_part(const BPETokenizer& tok, std::string_view text_part);

// The language model as the loop drives it. `begin` receives the prompt's
// audio and visibility masks (2 items, S positions) before the first forward;
// `forward` runs both items and answers the compact layout (2*T*K*V: the
// conditional target, then the unconditional one, each (t*K + k)*V + v) or,
// run item by item, the full layout (2*S*K*V, (s*K + k)*V + v per item);
// `end` releases what `begin` set up.
struct MaskgitLM {
    int K = 0;
    int V = 0;
    int mask_id = 0;
    int threads = 1;  // threads for the per-position work between forwards
    std::function<void(const int32_t* audio_masks, const int32_t* visibility, int B, int S)> begin;
    // Writes the step's logits into `logits` (empty on failure); the same
    // vector comes back every step, so its memory is reused.
    std::function<void(const int32_t* ids, int K, int T, const char* dump_dir, std::vector<float>& logits)> forward;
    std::function<void()> end;
    // Info (1) and error (3) lines; stage dumps when a dump folder is given.
    std::function<void(int level, const std::string& line)> log;
    std::function<void(const char* name, const float* data, const int32_t* shape, int n_dims)> dump;
};

using MaskgitProgress = void (*)(int done, int total, void* user);

// One generation: the text and the rest of its prompt, the target length, the
// voice reference, the settings, and where dumps, the noise counter and
// progress go. The strings are viewed, not copied: they must outlive the call.
struct MaskgitRequest {
    std::string_view text;
    std::string_view language;  // a code or name (languages_resolve), or empty
    std::string_view instruct;  // resolved voice-design instruction, or empty
    int T = 0;                  // target frames
    bool denoise = false;       // the denoise marker (only with reference codes)
    MaskgitConfig cfg;
    std::string_view ref_text;                  // transcript of the reference
    const int32_t* ref_audio_tokens = nullptr;  // K rows of ref_T reference codes, or null
    int ref_T = 0;
    const char* dump_dir = nullptr;  // stage dumps of the first step, or null
    // The noise counter: read at the start and written back after a completed
    // generation; null starts from 0.
    uint32_t* rng_counter = nullptr;
    MaskgitProgress progress_cb = nullptr;  // after each step: frames done of T
    void* progress_user = nullptr;
};

// K rows of T codes (index k*T + t), or empty on failure.
std::vector<int32_t> maskgit_generate(const MaskgitLM& lm, const BPETokenizer& tok, const MaskgitRequest& req);

}  // namespace ot
