// Recording verification: recogniser lookup and trust, its run with both
// output pipes drained, scoring and the pass rule.
#include "voices/recording_verification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/file_digest.h"
#include "base/log.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "core/tool_run.h"
#include "voices/sphinx_reading.h"
#include "voices/spoken_numbers.h"
#include "voices/verification_sentences.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;

// Verification fails with ERR_VRFY_TIMEOUT once the context's window has run longer than this many
// seconds, before any recogniser is looked up.
constexpr double kWindowSeconds = 30.0;
// The pass rule needs both bounds: code similarity at least 0.8 and text similarity at least 0.75,
// so code 0.9 with text 0.7 still fails.
constexpr double kCodeBound = 0.8;
constexpr double kTextBound = 0.75;
constexpr const char* kTool = "sherpa-onnx-offline";

// True for any node stat can reach through links, a folder included; it does not check the kind or
// the rights.
bool holdsFile(const stdfs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Falls back to the path as given when it cannot be made absolute; lexical normalising folds "..",
// so "bin/../share" becomes "share" without resolving links.
std::string absoluteText(const stdfs::path& p) {
  std::error_code ec;
  auto a = stdfs::absolute(p, ec);
  return (ec ? p : a).lexically_normal().string();
}

// A node is trusted only when it has the wanted kind, belongs to root or the effective user, is
// not writable by group or others and, for a file, has some execute bit.
bool trustedNode(const stdfs::path& p, bool wantDir) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (wantDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return wantDir || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

// With withHash the result carries an empty wavHash, which to_json then writes as "wavHash": "";
// otherwise the member stays unset and is left out.
VerifyResult failure(const std::string& error, const std::string& code, bool withHash = false) {
  VerifyResult r;
  r.error = error;
  r.errorCode = code;
  if (withHash) r.wavHash = "";
  return r;
}

struct Hint {
  const char* lang;
  const char* name;
};
constexpr Hint kHints[] = {
    {"zh", "中文"},   {"zh-Hant", "繁体中文"}, {"en", "英语"},     {"ja", "日语"},     {"ko", "韩语"},
    {"fr", "法语"},   {"de", "德语"},          {"es", "西班牙语"}, {"pt", "葡萄牙语"}, {"it", "意大利语"},
    {"ru", "俄语"},   {"nl", "荷兰语"},        {"hi", "印地语"},   {"pl", "波兰语"},   {"sv", "瑞典语"},
    {"da", "丹麦语"}, {"tr", "土耳其语"},      {"id", "印尼语"},   {"th", "泰语"},
};

// A Traditional Chinese text is scored as its Simplified counterpart: the
// tables are parallel, so the sentence is swapped by its index.
std::string scoredExpectedText(const std::string& expected, const std::string& lang) {
  // Scans the Traditional sentences in order and takes the first one that starts the expected
  // text; a text that matches none is scored as given.
  if (lang != "zh-Hant") return expected;
  const SentenceTable& hant = sentences::zhHant;
  for (size_t i = 0; i < hant.size(); ++i) {
    if (expected.compare(0, hant[i].size(), hant[i]) != 0) continue;
    std::string rest = expected.substr(hant[i].size());
    const std::string_view hantPrefix = verificationCodePrefix("zh-Hant");
    // The Simplified code prefix is always put in front of the remainder, whether or not the
    // Traditional prefix was there to strip.
    if (rest.compare(0, hantPrefix.size(), hantPrefix) == 0) rest.erase(0, hantPrefix.size());
    return std::string(sentences::zh[i]) + std::string(verificationCodePrefix("zh")) + rest;
  }
  return expected;
}

// Invalid UTF-8 is replaced rather than thrown on, so any transcription can be logged.
std::string jsonQuoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// The recogniser's limits for the recording at `wav`: its time grows with the
// recording; what it writes is small (a transcription and a log), so a flood
// stops it instead of growing the program.
proc::RunLimits recogniserLimits(const RecogniserTimeLimit& t, const std::string& wav) {
  struct stat st;
  // The file size in bytes over 32000 is taken as the seconds recorded; a file stat cannot reach
  // gives 0 seconds and so the base time alone.
  const double seconds = ::stat(wav.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 32000 : 0;
  proc::RunLimits l;
  // The per-second product is capped at 1e9 before it becomes milliseconds, so a huge file cannot
  // overflow the int64 count; 320000 bytes is 10 seconds, and at 2 seconds per recorded second the
  // timeout is base plus 20000 ms.
  l.timeout =
      t.base + std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds * t.perRecordedSecond, 1e9) * 1000));
  l.maxOutput = 4u << 20;
  l.maxError = 64u << 10;
  l.maxErrorRead = 64u << 20;
  return l;
}

}  // namespace

void to_json(json& j, const VerifyResult& r) {
  j = json::object();
  j["passed"] = r.passed;
  j["similarity"] = r.similarity;
  j["transcription"] = r.transcription;
  if (r.wavHash) j["wavHash"] = *r.wavHash;
  j["error"] = r.error;
  if (r.errorCode) j["errorCode"] = *r.errorCode;
}

// The bundled folder beside the executable wins; then two linux_x64 folders one and two levels
// above the server folder are tried in that order; the first holding the tool is answered, or ""
// when none does.
std::string sherpaOnnxDir(const RecogniserPlaces& places) {
  if (!places.executable.empty()) {
    const stdfs::path d = places.executable.parent_path();
    const std::string bundled = absoluteText(d / ".." / "share" / "pellapp" / "sherpa-onnx");
    if (holdsFile(stdfs::path(bundled) / kTool)) return bundled;
  }
  if (places.serverDir.empty()) return "";
  const stdfs::path s = places.serverDir;
  for (const stdfs::path& c : {s / ".." / "sherpa-onnx" / "linux_x64", s / ".." / ".." / "sherpa-onnx" / "linux_x64"}) {
    const std::string abs = absoluteText(c);
    if (holdsFile(stdfs::path(abs) / kTool)) return abs;
  }
  return "";
}

std::string getSherpaOnnxBin(const RecogniserPlaces& places) {
  const std::string dir = sherpaOnnxDir(places);
  if (dir.empty()) return "";
  const stdfs::path candidate = stdfs::path(dir) / kTool;
  if (!holdsFile(candidate)) return "";
  // A tool that is present but fails the ownership and rights checks answers "", just as a missing
  // one does.
  return trustedTool(candidate) ? candidate.string() : "";
}

std::string getQwen3ASRModelDir(const RecogniserPlaces& places) {
  // A configured root is answered without checking that the model files exist; only the app data
  // folder must hold the encoder file.
  if (places.asrRoot) return (stdfs::path(*places.asrRoot) / "qwen3-asr").string();
  if (!places.appData.empty() && holdsFile(places.appData / "qwen3-asr" / "encoder.int8.onnx"))
    return (places.appData / "qwen3-asr").string();
  return "";
}

// Languages not in the table answer "", and then no hotwords option is passed.
std::string verifyHint(const std::string& lang) {
  for (const Hint& h : kHints)
    if (lang == h.lang) return std::string("转写为") + h.name;
  return "";
}

std::string parseSherpaTranscription(const std::string& output) {
  size_t from = 0;
  // Looping while from <= size also reads a last line without a newline; an empty output yields
  // one empty line and ends with "".
  while (from <= output.size()) {
    size_t end = output.find('\n', from);
    if (end == std::string::npos) end = output.size();
    const std::string_view line = utf8::trimSpace(std::string_view(output).substr(from, end - from));
    if (!line.empty() && line.front() == '{') {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object()) {
        auto t = j.find("text");
        // The first object line with a non-empty text wins; when none has one, the whole trimmed
        // output is taken as the transcription.
        if (t != j.end() && t->is_string() && !t->get<std::string>().empty()) return t->get<std::string>();
      }
    }
    from = end + 1;
  }
  return std::string(utf8::trimSpace(output));
}

bool trustedTool(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(path, ec);
  if (ec) return false;
  // The folder the tool was named in is checked unresolved as well as the real file's folder, so a
  // link in a trusted folder into an untrusted one is refused, and the reverse too.
  const stdfs::path folder = stdfs::absolute(path, ec).parent_path();
  return trustedNode(real, false) && trustedNode(real.parent_path(), true) && trustedNode(folder, true);
}

void VerifiedRecordings::remember(const std::string& path, const std::string& hash) {
  std::lock_guard lk(mu_);
  // A later verification of the same path replaces the earlier fingerprint.
  byPath_[path] = hash;
}

bool VerifiedRecordings::consume(const std::string& path, const std::string& hash) {
  std::lock_guard lk(mu_);
  auto it = byPath_.find(path);
  // One use per verification: a match erases the entry, an empty hash never matches, and a hash
  // mismatch leaves the entry in place.
  if (it == byPath_.end() || hash.empty() || it->second != hash) return false;
  byPath_.erase(it);
  return true;
}

VerifiedRecordings& verifiedRecordings() {
  // A function-local static, so every caller shares one registry, created on first use.
  static VerifiedRecordings v;
  return v;
}

std::string savedRecordingPath(const stdfs::path& recordingsDir, const std::string& wavPath) {
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(recordingsDir, ec);
  if (ec) throw std::runtime_error("no clone recordings folder");
  const stdfs::path file = stdfs::canonical(wavPath, ec);
  if (ec) throw std::runtime_error("recording not found: " + wavPath);
  struct stat st;
  // Both paths are canonical, so links are resolved first; the file must lie directly in the
  // folder, not in a subfolder, and be a regular file.
  if (file.parent_path() != root || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("not a saved clone recording: " + wavPath);
  return file.string();
}

namespace {

// Scores a transcription against the expected text and code and applies the
// pass rule; a passing recording is fingerprinted and remembered.
VerifyResult scored(const VerifyRequest& req, const std::string& wav, const std::string& transcription,
                    const VerifyContext& ctx) {
  VerifyResult r;
  r.transcription = transcription;
  const std::string expected = scoredExpectedText(req.expectedText, req.lang);
  // Digits are normalised on both sides before text similarity, while the code is compared only
  // against the digits extracted from the transcription.
  const double textSim = textSimilarity(normalizeDigitsInText(r.transcription), normalizeDigitsInText(expected));
  const double codeSim = bestCodeSimilarity(extractDigitsFromText(r.transcription), req.code);
  log::debug("[CloneVerify] text_similarity={:.3f}, code_similarity={:.3f}", textSim, codeSim);
  log::debug("[CloneVerify] debug expected={}", jsonQuoted(expected));
  log::debug("[CloneVerify] debug transcription={}", jsonQuoted(r.transcription));
  r.passed = codeSim >= kCodeBound && textSim >= kTextBound;
  log::debug("[CloneVerify] result: passed={} (text_sim={:.3f}, code_sim={:.3f})", r.passed, textSim, codeSim);
  // Only the text similarity is reported, although the code bound also decided the pass.
  r.similarity = textSim;
  r.wavHash = "";
  // A failed fingerprint keeps passed true but leaves wavHash empty and nothing remembered, so
  // consume later refuses the recording.
  if (r.passed) {
    try {
      r.wavHash = digest::fileSha256(wav);
      ctx.verified.remember(wav, *r.wavHash);
    } catch (const std::exception& e) {
      log::debug("[CloneVerify] fingerprint failed: {}", e.what());
    }
  }
  return r;
}

}  // namespace

VerifyResult verifyCloneRecording(const VerifyRequest& req, const VerifyContext& ctx) {
  log::debug("[CloneVerify] verifying lang={}", req.lang);

  if (auto elapsed = ctx.window.elapsed(); elapsed && elapsed->count() > kWindowSeconds) {
    log::debug("[CloneVerify] verification timed out ({:.1f}s > {})", elapsed->count(), "30s");
    return failure("Verification timed out. Please try again.", "ERR_VRFY_TIMEOUT", true);
  }

  // The specified recogniser with its model; else the system's English one.
  bool fallback = false;
  const std::string tool = getSherpaOnnxBin(ctx.places);
  // The model folder is sought only when the specified recogniser was found; a found tool without
  // a model still falls back.
  const std::string modelDir = tool.empty() ? "" : getQwen3ASRModelDir(ctx.places);
  const bool fallbackTool = holdsFile(ctx.places.fallbackTool) && trustedTool(ctx.places.fallbackTool);
  if (tool.empty() && !fallbackTool) {
    log::debug("[CloneVerify] sherpa-onnx-offline not found");
    return failure("Voice verification unavailable: ASR engine not found", "ERR_VRFY_ENGINE");
  }
  if (tool.empty() || modelDir.empty()) {
    // The fallback is offered only for English with both model files present; any other language
    // with no model ends in ERR_VRFY_MODEL.
    const bool english = req.lang == "en" && holdsFile(ctx.places.fallbackModel / "en-us" / "mdef") &&
                         holdsFile(ctx.places.fallbackModel / "cmudict-en-us.dict");
    if (!fallbackTool || !english) {
      log::debug("[CloneVerify] Qwen3-ASR model not found");
      return failure("Voice verification unavailable: ASR model not found", "ERR_VRFY_MODEL");
    }
    fallback = true;
  }

  // Only a saved recording is read, by its canonical path: it lies in the
  // recordings folder and never reaches the tool as an option.
  std::string wav;
  try {
    // A path outside the recordings folder, or one that cannot be resolved, is reported as an ASR
    // failure with ERR_VRFY_ASR.
    wav = savedRecordingPath(ctx.recordingsDir, req.wavPath);
  } catch (const std::exception& e) {
    log::debug("[CloneVerify] sherpa-onnx failed: {}", e.what());
    return failure(std::string("ASR failed: ") + e.what(), "ERR_VRFY_ASR");
  }

  if (fallback) {
    // The system recogniser is guided by a grammar made for the expected text.
    log::debug("[CloneVerify] running ASR engine...");
    sphinx::ReadingRun heard;
    const proc::RunLimits limits = recogniserLimits(ctx.timeLimit, wav);
    try {
      heard =
          sphinx::transcribeReading({ctx.places.fallbackTool, ctx.places.fallbackModel}, wav, req.expectedText, limits);
    } catch (const std::exception& e) {
      log::debug("[CloneVerify] sherpa-onnx failed: {}", e.what());
      return failure(std::string("ASR failed: ") + e.what(), "ERR_VRFY_ASR");
    }
    if (!heard.run.ok()) {
      // A run that exits badly or hits a limit is described by toolFailure with the same limits it
      // ran under.
      const std::string why = toolFailure(heard.run, limits);
      log::debug("[CloneVerify] sherpa-onnx failed: {}", why);
      return failure("ASR failed: " + why, "ERR_VRFY_ASR");
    }
    return scored(req, wav, heard.transcription, ctx);
  }
  const stdfs::path m = modelDir;
  proc::SpawnOptions opts;
  opts.argv = {tool, "--qwen3-asr-encoder=" + (m / "encoder.int8.onnx").string(),
               "--qwen3-asr-decoder=" + (m / "decoder.int8.onnx").string(),
               "--qwen3-asr-conv-frontend=" + (m / "conv_frontend.onnx").string(),
               "--qwen3-asr-tokenizer=" + (m / "tokenizer").string()};
  if (std::string hint = verifyHint(req.lang); !hint.empty()) opts.argv.push_back("--qwen3-asr-hotwords=" + hint);
  opts.argv.push_back(wav);
  // The tool's own libraries lie beside it; an inherited search path is replaced.
  std::vector<std::string> env;
  for (auto& e : proc::currentEnvironment())
    if (e.rfind("LD_LIBRARY_PATH=", 0) != 0) env.push_back(e);
  env.push_back("LD_LIBRARY_PATH=" + stdfs::path(tool).parent_path().string());
  opts.env = env;
  opts.captureStderr = true;
  log::debug("[CloneVerify] running ASR engine...");
  const proc::RunLimits limits = recogniserLimits(ctx.timeLimit, wav);
  // The same time and output limits govern this run as the fallback's, scaled by the recording's
  // size.
  const proc::RunResult run = runTool(opts, limits);
  if (!run.ok()) {
    const std::string why = toolFailure(run, limits);
    log::debug("[CloneVerify] sherpa-onnx failed: {}", why);
    return failure("ASR failed: " + why, "ERR_VRFY_ASR");
  }
  // The transcription comes from the first JSON line with text in the tool's standard output, or
  // from the whole output.
  return scored(req, wav, parseSherpaTranscription(run.out), ctx);
}

}  // namespace pell
