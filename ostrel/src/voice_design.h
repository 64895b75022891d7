// Voice-design vocabulary (gender, age, pitch, style, accent, dialect items in
// English and Chinese) and resolution of a raw instruction against it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ot {

struct VoiceDesign {
    std::unordered_map<std::string, std::string> en_to_zh;
    std::unordered_map<std::string, std::string> zh_to_en;
    std::set<std::string> all_items;  // std::string orders bytes as unsigned
    std::set<std::string> en_items;
    std::set<std::string> zh_items;
    // gender, age, pitch, style, accent, dialect; each holds both languages' texts.
    std::vector<std::set<std::string>> categories;
};

void voice_design_init(VoiceDesign& design);

// True when the text holds a CJK unified ideograph (U+4E00..U+9FFF).
bool voice_design_has_cjk(std::string_view text);

// Without leading and trailing blanks and tabs.
std::string voice_design_strip(std::string_view text);

// Ratcliff/Obershelp: bytes matched between a[a_start, +a_len) and b[b_start, +b_len).
int voice_design_match(std::string_view a, int a_start, int a_len, std::string_view b, int b_start, int b_len);

// Closest vocabulary item to an unsupported one, or "" when none scores 0.6.
std::string voice_design_suggest(const VoiceDesign& design, const std::string& item);

// Resolves an instruction; false with `refusal` filled when the model cannot honour it.
bool voice_design_normalize(const VoiceDesign& design, std::string_view instruct, bool text_has_cjk, std::string& out,
                            std::string& refusal);

// Resolves `instruct` for speech of `text` into `out` (empty: no instruction).
// A refusal is logged at level 3 as "[TTS] <reason>" and answers false.
bool voice_design_resolve(const VoiceDesign& design, std::string_view text, std::string_view instruct,
                          std::string& out);

}  // namespace ot
