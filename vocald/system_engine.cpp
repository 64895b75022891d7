// The operating system's voices.
#include "system_engine.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <soxr.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "base/utf8.h"

namespace vocald {
namespace {

// Scaled by SynthParams in synthesize: speed 1.5 gives lround(262.5) = 263 words per minute,
// clamped to 80..450, and pitch 2.0 gives 100, clamped to 0..100.
constexpr int kDefaultRate = 175;  // words per minute
constexpr int kDefaultPitch = 50;  // 0..100

// Per-call state for synthCallback, reached through tState. textChars is at least 1, so the
// percentage never divides by zero. lastPct makes reported progress only rise.
struct SynthState {
  soxr_t soxr = nullptr;
  const SystemEngine::ChunkFn* onChunk = nullptr;
  const SystemEngine::ProgressFn* onProgress = nullptr;
  size_t textChars = 1;
  int lastPct = -1;
  bool cancelled = false;
  std::vector<float> out;
};

thread_local SynthState* tState = nullptr;

// Resamples n 16-bit samples to float with room for 2n+256 outputs. It hands the sink only what
// soxr produced, and a soxr error or a false answer from the sink cancels.
bool emit(SynthState& st, const short* in, size_t n) {
  size_t cap = n * 2 + 256;
  st.out.resize(cap);
  size_t done = 0;
  soxr_error_t e = soxr_process(st.soxr, in, n, nullptr, st.out.data(), cap, &done);
  if (e) return false;
  if (done > 0 && !(*st.onChunk)(st.out.data(), done)) return false;
  return true;
}

// Returning 1 asks espeak-ng to stop the synthesis, and returning 0 lets it continue.
int synthCallback(short* wav, int numsamples, espeak_EVENT* events) {
  SynthState* st = tState;
  if (!st || st->cancelled) return 1;
  for (espeak_EVENT* ev = events; ev && ev->type != espeakEVENT_LIST_TERMINATED; ++ev) {
    if (ev->type == espeakEVENT_WORD || ev->type == espeakEVENT_SENTENCE) {
      // Progress is text position over the character count, capped at 99: position 50 of 200
      // characters gives 25.
      int pct = static_cast<int>(
          std::min<size_t>(99, static_cast<size_t>(std::max(0, ev->text_position)) * 100 / st->textChars));
      if (pct > st->lastPct) {
        st->lastPct = pct;
        // The first test checks that a progress function was given; an empty one is skipped.
        if (*st->onProgress && !(*st->onProgress)(pct)) {
          st->cancelled = true;
          return 1;
        }
      }
    }
  }
  if (wav && numsamples > 0 && !emit(*st, wav, static_cast<size_t>(numsamples))) {
    st->cancelled = true;
    return 1;
  }
  return 0;
}

// Two common words per script. A voice reads a script when it says the two differently and without
// switching to English: voices that cannot read it name the script ("Chinese letter") for every
// character, or spell it out through English. Scripts missing here are taken as readable.
struct ScriptSample {
  UScriptCode script;
  const char* name;
  const char* a;
  const char* b;
};
constexpr ScriptSample kScriptSamples[] = {
    {USCRIPT_HAN, "Han", "水", "山"},
    {USCRIPT_HIRAGANA, "Hiragana", "あい", "かお"},
    {USCRIPT_KATAKANA, "Katakana", "アイ", "カオ"},
    {USCRIPT_HANGUL, "Hangul", "한국", "사람"},
    {USCRIPT_CYRILLIC, "Cyrillic", "да", "нет"},
    {USCRIPT_GREEK, "Greek", "και", "του"},
    {USCRIPT_ARABIC, "Arabic", "من", "في"},
    {USCRIPT_HEBREW, "Hebrew", "של", "את"},
    {USCRIPT_DEVANAGARI, "Devanagari", "है", "और"},
    {USCRIPT_BENGALI, "Bengali", "এবং", "না"},
    {USCRIPT_TAMIL, "Tamil", "இது", "அது"},
    {USCRIPT_THAI, "Thai", "และ", "ที่"},
    {USCRIPT_GEORGIAN, "Georgian", "და", "არ"},
    {USCRIPT_ARMENIAN, "Armenian", "այս", "մեկ"},
};

// A linear scan of kScriptSamples; nullptr marks a script with no sample, which readsScript treats
// as readable.
const ScriptSample* sampleOf(int script) {
  for (auto& s : kScriptSamples)
    if (s.script == script) return &s;
  return nullptr;
}

// Scripts of the text that have a sample, in order of first appearance.
std::vector<int> scriptsOf(const std::string& text) {
  std::vector<int> out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT yields a negative code point for ill-formed bytes, so the c < 0x80 test skips them
    // along with ASCII.
    U8_NEXT(p, i, n, c);
    if (c < 0x80) continue;
    UErrorCode ec = U_ZERO_ERROR;
    UScriptCode sc = uscript_getScript(c, &ec);
    if (U_FAILURE(ec) || !sampleOf(sc)) continue;
    if (std::find(out.begin(), out.end(), sc) == out.end()) out.push_back(sc);
  }
  return out;
}

// espeak_TextToPhonemes advances p and sets it to null at the end of the text. The phonemes come
// from whichever voice is currently set.
std::string phonemes(const char* text) {
  std::string out;
  const void* p = text;
  while (p) {
    const char* r = espeak_TextToPhonemes(&p, espeakCHARS_UTF8, 0);
    if (r) out += r;
  }
  return out;
}

// "zh-yue" gives "zh", and a tag without '-' is returned whole.
std::string primaryLanguage(const std::string& tag) { return tag.substr(0, tag.find('-')); }

// Counts the bytes that are not UTF-8 continuation bytes, with a minimum of 1 for empty text.
size_t utf8Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return std::max<size_t>(n, 1);
}

}  // namespace

// Lowercases the first part and uppercases later two-character parts that begin with a letter:
// "EN-us" with '_' gives "en_US", while "es-419" stays "es-419". The <= test makes empty input
// give one empty part.
std::string espeakLangToTag(const std::string& lang, char sep) {
  std::string out;
  size_t i = 0, part = 0;
  while (i <= lang.size()) {
    size_t e = lang.find('-', i);
    if (e == std::string::npos) e = lang.size();
    std::string p = lang.substr(i, e - i);
    if (part == 0) {
      p = pell::utf8::asciiLower(p);
    } else if (p.size() == 2 && std::isalpha(static_cast<unsigned char>(p[0]))) {
      for (auto& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (part) out += sep;
    out += p;
    ++part;
    i = e + 1;
  }
  return out;
}

SystemEngine& systemEngine() {
  static SystemEngine e;
  return e;
}

bool SystemEngine::init(std::string& err) {
  std::lock_guard lk(mu_);
  if (ready_) return true;
  // The return value is the output sample rate, kept for the resampler. A failed init leaves
  // ready_ false, so a later call tries again.
  int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, 0);
  if (rate <= 0) {
    err = "espeak-ng could not be initialised (voice data missing?)";
    return false;
  }
  sourceRate_ = rate;
  espeak_SetSynthCallback(synthCallback);

  std::set<std::string> seen;
  const espeak_VOICE** list = espeak_ListVoices(nullptr);
  for (; list && *list; ++list) {
    const espeak_VOICE* v = *list;
    if (!v->name || !v->identifier || !v->languages) continue;
    std::string lang = v->languages + 1;  // first byte is the priority
    if (lang.empty()) continue;
    // The page reads a voice's language from its key; Chinese voices are
    // listed by ISO 639-3 codes that it would not match.
    if (lang == "cmn" || lang.rfind("cmn-", 0) == 0) lang = "zh" + lang.substr(3);
    else if (lang == "yue" || lang.rfind("yue-", 0) == 0) lang = "zh-yue" + lang.substr(3);
    NativeVoice nv;
    nv.name = v->name;
    // With ':' replaced, the name brings no ':' into the key.
    std::replace(nv.name.begin(), nv.name.end(), ':', ' ');
    std::replace(nv.name.begin(), nv.name.end(), '_', ' ');
    nv.language = espeakLangToTag(lang, '-');
    nv.gender = v->gender == 1 ? "male" : v->gender == 2 ? "female" : "";
    nv.identifier = v->identifier;
    // For example "system:en_US:English (America)". A key already seen keeps the first voice
    // listed.
    nv.key = "system:" + espeakLangToTag(lang, '_') + ":" + nv.name;
    if (!seen.insert(nv.key).second) continue;
    voices_.push_back(std::move(nv));
  }
  // Key order is the order voiceForText tries its fallback voices in.
  std::sort(voices_.begin(), voices_.end(), [](auto& a, auto& b) { return a.key < b.key; });
  if (voices_.empty()) {
    err = "espeak-ng lists no voices";
    return false;
  }
  ready_ = true;
  return true;
}

const NativeVoice* SystemEngine::findVoice(const std::string& key) const {
  for (auto& v : voices_)
    if (v.key == key) return &v;
  return nullptr;
}

// Answers are cached per voice file and script, and a voice that fails to load caches false.
// Probing changes the current espeak-ng voice, so synthesize sets its own voice again.
bool SystemEngine::readsScript(const NativeVoice& v, int script) {
  const ScriptSample* sample = sampleOf(script);
  if (!sample) return true;
  auto key = std::make_pair(v.identifier, script);
  if (auto it = reads_.find(key); it != reads_.end()) return it->second;
  bool reads = false;
  if (espeak_SetVoiceByName(v.identifier.c_str()) == EE_OK) {
    std::string a = phonemes(sample->a), b = phonemes(sample->b);
    bool english = primaryLanguage(v.language) == "en";
    auto spelled = [&](const std::string& ph) { return !english && ph.find("(en)") != std::string::npos; };
    // A voice reads the script when its two samples sound different and, unless the voice is
    // English, neither falls back to "(en)".
    reads = a != b && !spelled(a) && !spelled(b);
  }
  reads_[key] = reads;
  return reads;
}

// Text with no sampled script needs no probe, and `asked` is returned. On failure the reason names
// only the scripts that `asked` cannot read.
const NativeVoice* SystemEngine::voiceForText(const NativeVoice& asked, const std::string& text, std::string& err) {
  std::lock_guard lk(mu_);
  std::vector<int> scripts = scriptsOf(text);
  auto readsAll = [&](const NativeVoice& v) {
    return std::all_of(scripts.begin(), scripts.end(), [&](int s) { return readsScript(v, s); });
  };
  if (readsAll(asked)) return &asked;
  std::string lang = primaryLanguage(asked.language);
  for (auto& v : voices_)
    if (&v != &asked && primaryLanguage(v.language) == lang && readsAll(v)) return &v;
  std::string names;
  for (int s : scripts)
    if (!readsScript(asked, s)) names += std::string(names.empty() ? "" : ", ") + sampleOf(s)->name;
  err = "No installed system voice for " + asked.language + " can read this text (" + names + " characters)";
  return nullptr;
}

bool SystemEngine::synthesize(const NativeVoice& voice, const std::string& text, const SynthParams& p,
                              const ChunkFn& onChunk, const ProgressFn& onProgress, std::string& err) {
  // The lock is held for the whole synthesis, so every call serialises here.
  std::lock_guard lk(mu_);
  if (!ready_) {
    err = "system voices are not available";
    return false;
  }
  if (espeak_SetVoiceByName(voice.identifier.c_str()) != EE_OK) {
    err = "cannot load system voice: " + voice.name;
    return false;
  }
  int rate = static_cast<int>(std::lround(kDefaultRate * p.speed));
  int pitch = static_cast<int>(std::lround(kDefaultPitch * p.pitch));
  espeak_SetParameter(espeakRATE, std::clamp(rate, 80, 450), 0);
  espeak_SetParameter(espeakPITCH, std::clamp(pitch, 0, 100), 0);

  // Converts mono interleaved int16 at sourceRate_ to float32 at kStreamRate in high quality.
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t se = nullptr;
  soxr_t sx = soxr_create(sourceRate_, kStreamRate, 1, &se, &io, &q, nullptr);
  if (se || !sx) {
    err = "cannot create resampler";
    return false;
  }
  SynthState st;
  st.soxr = sx;
  st.onChunk = &onChunk;
  st.onProgress = &onProgress;
  st.textChars = utf8Chars(text);
  // In synchronous mode espeak_Synth runs synthCallback on this thread, so the thread-local
  // pointer reaches this call's state.
  tState = &st;
  // The size counts the terminating NUL, and espeakENDPAUSE adds a pause at the end.
  espeak_ERROR r = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakENDPAUSE,
                                nullptr, nullptr);
  tState = nullptr;
  bool ok = true;
  // Cancellation is checked before the synth result and reports "cancelled" whatever espeak_Synth
  // returned.
  if (st.cancelled) {
    err = "cancelled";
    ok = false;
  } else if (r != EE_OK) {
    err = "speech synthesis failed";
    ok = false;
  } else {
    // Drain the resampler's tail.
    for (;;) {
      size_t cap = 4096, done = 0;
      st.out.resize(cap);
      // Null input marks the end of input, so soxr flushes its buffered samples. The loop ends on
      // an error or when no more output comes.
      if (soxr_process(sx, nullptr, 0, nullptr, st.out.data(), cap, &done) || done == 0) break;
      if (!onChunk(st.out.data(), done)) {
        err = "cancelled";
        ok = false;
        break;
      }
    }
  }
  // Reached on every path once the resampler exists.
  soxr_delete(sx);
  return ok;
}

}  // namespace vocald
