// Recording verification against a fake recogniser (the recogniser is an
// outside tool): the window, the exact command line and environment, large
// output on both pipes, tool trust, scoring and the fingerprint.
#include "voices/recording_verification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "base/file_digest.h"
#include "core/audio_formats.h"
#include "support/doc_test_util.h"
#include "support/process_memory.h"
#include "voices/sphinx_reading.h"
#include "voices/verification_sentences.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Logs its arguments, its library path and its standard input, writes the
// requested amount to standard error, prints the canned output and exits
// with the requested status.
constexpr const char* kFakeRecogniser = R"SH(#!/bin/sh
{
  for a in "$@"; do printf 'arg:%s\n' "$a"; done
  printf 'LD_LIBRARY_PATH=%s\n' "${LD_LIBRARY_PATH-<unset>}"
  printf 'stdin=%s\n' "$(wc -c)"
  printf 'marker=%s\n' "$FAKE_ASR_MARKER"
} > "$FAKE_ASR_LOG"
if [ -n "$FAKE_ASR_STDERR_BYTES" ]; then head -c "$FAKE_ASR_STDERR_BYTES" /dev/zero | tr '\0' e >&2; fi
[ -n "$FAKE_ASR_OUT" ] && cat "$FAKE_ASR_OUT"
[ -n "$FAKE_ASR_SIGNAL" ] && kill -"$FAKE_ASR_SIGNAL" $$
exit "${FAKE_ASR_EXIT:-0}"
)SH";

// Reads the file's bytes as they are. A file that cannot be opened gives an empty string, so
// loggedArgs and the pid reading see nothing when the tool never ran.
std::string readAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ofstream temporary is closed at the end of its statement, so the data is on disk before
// chmod. The explicit mode keeps the umask from deciding the bits that the trust checks in
// ToolAndModelLookup look at.
void writeFile(const stdfs::path& p, const std::string& data, unsigned mode = 0644) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

// Builds an application tree in a scratch folder with a server folder, a tool folder holding the
// fake recogniser, a model under application data, and saved recordings under data/tmp/clone. Time
// comes from `now`, so tests move the window's clock without sleeping.
class Verification : public ::testing::Test {
 protected:
  // ToolAndModelLookup calls this again before each case, so every step must survive a second run.
  // Directories are created if missing, files are overwritten, modes are reset and the knobs are
  // cleared.
  void SetUp() override {
    root = scratch.path();
    serverDir = root / "app" / "vocald";
    toolDir = root / "app" / "sherpa-onnx" / "linux_x64";
    appData = root / "data";
    recordings = appData / "tmp" / "clone";
    stdfs::create_directories(serverDir);
    ::chmod((root / "app").c_str(), 0755);
    // The tool is 0755 and its folder is then set to 0755, because a writable or non-executable
    // tool or a group-writable folder makes the lookup refuse it with ERR_VRFY_ENGINE.
    writeFile(toolDir / "sherpa-onnx-offline", kFakeRecogniser, 0755);
    ::chmod(toolDir.c_str(), 0755);
    // Only the encoder file is written, yet the tests below see the tool run and be handed the
    // decoder, front-end and tokenizer paths as well.
    writeFile(appData / "qwen3-asr" / "encoder.int8.onnx", "model");
    wav = (recordings / "clone_rec_1.wav").string();
    writeFile(wav, "RIFF-recording-bytes");
    logFile = root / "tool.log";
    outFile = root / "tool.out";
    // The script logs to FAKE_ASR_LOG and prints FAKE_ASR_OUT. Both reach the tool through the
    // inherited environment, as the marker case in ExactCommandLineAndEnvironment shows.
    setenv("FAKE_ASR_LOG", logFile.c_str(), 1);
    setenv("FAKE_ASR_OUT", outFile.c_str(), 1);
    for (const char* v : {"FAKE_ASR_EXIT", "FAKE_ASR_STDERR_BYTES", "FAKE_ASR_SIGNAL", "FAKE_ASR_MARKER"}) unsetenv(v);
    places.serverDir = serverDir.string();
    places.appData = appData;
    // Points at a path that never exists, so these tests cannot fall back to the system
    // recogniser.
    places.fallbackTool = root / "no-fallback";
  }
  // The environment is shared by the whole process, so the knobs are cleared here to keep them
  // from reaching later tests.
  void TearDown() override {
    for (const char* v : {"FAKE_ASR_LOG", "FAKE_ASR_OUT", "FAKE_ASR_EXIT", "FAKE_ASR_STDERR_BYTES", "FAKE_ASR_SIGNAL",
                          "FAKE_ASR_MARKER"})
      unsetenv(v);
  }

  // A log line and the JSON line; nothing at all for an empty transcription
  // (an empty "text" would make the whole output the transcription).
  void answer(const std::string& transcription) {
    // The log line ahead of the JSON makes the parser skip non-JSON output before it finds the
    // text.
    writeFile(outFile,
              transcription.empty() ? "" : "loading model...\n{\"text\": " + json(transcription).dump() + "}\n");
  }

  // The context is built from fixture state on each call. `verified` and the window carry over
  // between calls within a test, and timeLimit keeps its default unless a test sets it.
  VerifyResult verify(const std::string& text, const std::string& code, const std::string& lang = "en",
                      std::optional<std::string> path = std::nullopt) {
    VerifyContext ctx{window, places, recordings, verified, timeLimit};
    return verifyCloneRecording({path.value_or(wav), text, code, lang}, ctx);
  }

  // Keeps only the "arg:" lines, in the order the tool received them, so comparisons check the
  // exact argument order as well as the values.
  std::vector<std::string> loggedArgs() {
    std::vector<std::string> out;
    std::istringstream in(readAll(logFile));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("arg:", 0) == 0) out.push_back(line.substr(4));
    return out;
  }

  testing::ScratchDir scratch;
  stdfs::path root, serverDir, toolDir, appData, recordings, logFile, outFile;
  std::string wav;
  Clock::time_point now = Clock::now();
  // The lambda reads `now` through `this` on each query, so advancing `now` advances the window's
  // clock.
  VerificationWindow window{[this] { return now; }};
  RecogniserPlaces places;
  VerifiedRecordings verified;
  RecogniserTimeLimit timeLimit;
};

// Used both as the expected text and as what the fake tool hears, so it scores 1.0. The code is
// the text's last six digits.
const std::string kText = "Hello there my friend. Verification code: 482913";

// At exactly 30 seconds the tool still runs, and at 31 it is never started. The timeout result
// carries an empty wavHash, while a failed tool run (ToolRunFailures) leaves wavHash out of the
// JSON entirely.
TEST_F(Verification, WindowOfThirtySeconds) {
  answer(kText);
  struct Case {
    int afterSeconds;
    bool runs;
  } cases[] = {{29, true}, {30, true}, {31, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.afterSeconds);
    // Removing the log first lets its existence tell whether this case started the tool.
    stdfs::remove(logFile);
    // Restarting before each case measures every case from a fresh start, even though `now` keeps
    // growing across cases.
    window.restart();
    now += std::chrono::seconds(c.afterSeconds);
    VerifyResult r = verify(kText, "482913");
    EXPECT_EQ(stdfs::exists(logFile), c.runs);
    if (c.runs) {
      EXPECT_TRUE(r.passed);
    } else {
      EXPECT_EQ(
          json(r).dump(),
          R"({"passed":false,"similarity":0.0,"transcription":"","wavHash":"","error":"Verification timed out. Please try again.","errorCode":"ERR_VRFY_TIMEOUT"})");
    }
  }
  // Verifying does not restart the window; a new text does.
  window.restart();
  now += std::chrono::seconds(5);
  EXPECT_TRUE(verify(kText, "482913").passed);
  now += std::chrono::seconds(10);
  // This call is 15 seconds after the restart, so it still falls inside the 30-second window.
  EXPECT_TRUE(verify(kText, "482913").passed);
}

// Before the first restart the window has no start time, and verification still goes ahead five
// hours later.
TEST_F(Verification, NoTextYetMeansNoTimeLimit) {
  answer(kText);
  now += std::chrono::hours(5);
  EXPECT_TRUE(verify(kText, "482913").passed);
}

TEST_F(Verification, ExactCommandLineAndEnvironment) {
  answer(kText);
  // The inherited library path is replaced by the tool's own folder rather than kept, while an
  // unrelated variable (the marker) passes through unchanged.
  setenv("LD_LIBRARY_PATH", "/somewhere/else", 1);
  setenv("FAKE_ASR_MARKER", "inherited", 1);
  // The tool receives the resolved path of the recording, so the expectation resolves it too.
  const std::string canonicalWav = stdfs::canonical(wav).string();
  const std::string model = (appData / "qwen3-asr").string();
  struct Case {
    const char* lang;
    std::vector<std::string> extra;
  } cases[] = {
      {"en", {"--qwen3-asr-hotwords=转写为英语"}},
      {"zh-Hant", {"--qwen3-asr-hotwords=转写为繁体中文"}},
      {"vi", {}},
      {"", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.lang);
    verify(kText, "482913", c.lang);
    // Expected order: encoder, decoder, front-end and tokenizer from the model folder, then an
    // optional hotword argument, then the recording last. The "vi" and "" cases add no hotword
    // argument.
    std::vector<std::string> want = {
        "--qwen3-asr-encoder=" + model + "/encoder.int8.onnx", "--qwen3-asr-decoder=" + model + "/decoder.int8.onnx",
        "--qwen3-asr-conv-frontend=" + model + "/conv_frontend.onnx", "--qwen3-asr-tokenizer=" + model + "/tokenizer"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    want.push_back(canonicalWav);
    EXPECT_EQ(loggedArgs(), want);
    const std::string log = readAll(logFile);
    EXPECT_NE(log.find("LD_LIBRARY_PATH=" + stdfs::canonical(toolDir).string() + "\n"), std::string::npos) << log;
    // The script counts its standard input with wc, and a count of 0 shows the tool gets an empty
    // input and cannot wait on one.
    EXPECT_NE(log.find("stdin=0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("marker=inherited\n"), std::string::npos) << log;
  }
  // Restores the process environment, which this test changed for every later test.
  unsetenv("LD_LIBRARY_PATH");
}

// A pipe holds far less than a mebibyte, so the run finishes only if standard error is read while
// the tool is still writing it. The JSON on standard output must still come through intact.
TEST_F(Verification, DrainsAMebibyteOfStandardError) {
  answer(kText);
  setenv("FAKE_ASR_STDERR_BYTES", "1048576", 1);
  VerifyResult r = verify(kText, "482913");
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.transcription, kText);
}

// A non-zero exit gives similarity 0, an empty transcription, no wavHash and an error naming the
// status. A tool killed by a signal gives an error beginning "ASR failed: signal: ".
TEST_F(Verification, ToolRunFailures) {
  answer(kText);
  setenv("FAKE_ASR_EXIT", "3", 1);
  VerifyResult r = verify(kText, "482913");
  EXPECT_EQ(
      json(r).dump(),
      R"({"passed":false,"similarity":0.0,"transcription":"","error":"ASR failed: exit status 3","errorCode":"ERR_VRFY_ASR"})");
  unsetenv("FAKE_ASR_EXIT");
  // With the exit knob cleared, the script kills itself before it reaches its exit line.
  setenv("FAKE_ASR_SIGNAL", "KILL", 1);
  r = verify(kText, "482913");
  EXPECT_EQ(r.errorCode, "ERR_VRFY_ASR");
  EXPECT_EQ(r.error.rfind("ASR failed: signal: ", 0), 0u) << r.error;
}

TEST_F(Verification, OnlySavedRecordingsReachTheTool) {
  answer(kText);
  writeFile(root / "elsewhere.wav", "x");
  // The link lies inside the recordings folder but resolves outside it, so only a check on the
  // resolved path refuses it.
  stdfs::create_symlink(root / "elsewhere.wav", recordings / "link.wav");
  // These are refused before the tool starts: a file outside the folder, the outward link, an
  // option-like name, a missing file reached through "..", and the folder itself. Each gives
  // ERR_VRFY_ASR and leaves no log.
  for (std::string path : {(root / "elsewhere.wav").string(), (recordings / "link.wav").string(), std::string("-rf"),
                           (recordings / ".." / "clone" / "missing.wav").string(), recordings.string()}) {
    SCOPED_TRACE(path);
    stdfs::remove(logFile);
    VerifyResult r = verify(kText, "482913", "en", path);
    EXPECT_EQ(r.errorCode, "ERR_VRFY_ASR");
    EXPECT_FALSE(stdfs::exists(logFile));
  }
  // A path that names the same file through "..": its canonical form is passed.
  verify(kText, "482913", "en", (recordings / ".." / "clone" / "clone_rec_1.wav").string());
  EXPECT_EQ(loggedArgs().back(), stdfs::canonical(wav).string());
}

// Tool problems give ERR_VRFY_ENGINE and a missing model gives ERR_VRFY_MODEL. In every case no
// fingerprint is produced and the tool never starts.
TEST_F(Verification, ToolAndModelLookup) {
  answer(kText);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* code;
  } cases[] = {
      {"world-writable tool", [&] { ::chmod((toolDir / "sherpa-onnx-offline").c_str(), 0777); }, "ERR_VRFY_ENGINE"},
      {"group-writable folder", [&] { ::chmod(toolDir.c_str(), 0775); }, "ERR_VRFY_ENGINE"},
      {"not executable", [&] { ::chmod((toolDir / "sherpa-onnx-offline").c_str(), 0644); }, "ERR_VRFY_ENGINE"},
      {"no tool", [&] { stdfs::remove(toolDir / "sherpa-onnx-offline"); }, "ERR_VRFY_ENGINE"},
      {"no server folder", [&] { places.serverDir.clear(); }, "ERR_VRFY_ENGINE"},
      {"no model", [&] { stdfs::remove_all(appData / "qwen3-asr"); }, "ERR_VRFY_MODEL"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the tree and the places, since each earlier case left one of them broken.
    SetUp();
    answer(kText);
    c.arrange();
    VerifyResult r = verify(kText, "482913");
    EXPECT_EQ(r.errorCode, c.code);
    EXPECT_FALSE(r.wavHash.has_value());
    EXPECT_FALSE(stdfs::exists(logFile));
  }
}

TEST_F(Verification, RecordedSupportFolderAndFolderNextToTheProgram) {
  answer(kText);
  // A tool bundled beside the program comes first.
  const stdfs::path shared = root / "inst" / "share" / "pellapp" / "sherpa-onnx";
  // The executable is inst/bin/pellapp, so the bundled tool is found at
  // inst/share/pellapp/sherpa-onnx, one level above bin.
  writeFile(shared / "sherpa-onnx-offline", kFakeRecogniser, 0755);
  // Every folder on the way is made 0755 so that none of them is group- or world-writable.
  for (auto p : {root / "inst", root / "inst" / "share", root / "inst" / "share" / "pellapp", shared})
    ::chmod(p.c_str(), 0755);
  places.executable = root / "inst" / "bin" / "pellapp";
  EXPECT_EQ(sherpaOnnxDir(places), shared.string());
  // The recorded support folder wins over the application data folder.
  places.asrRoot = (root / "asr").string();
  EXPECT_EQ(getQwen3ASRModelDir(places), (root / "asr" / "qwen3-asr").string());
  verify(kText, "482913");
  EXPECT_EQ(loggedArgs().front(), "--qwen3-asr-encoder=" + (root / "asr" / "qwen3-asr" / "encoder.int8.onnx").string());
}

// Both the words and the code count. One wrong digit (5 of 6 right) still passes, but two wrong
// digits fail. A correct code fails when words are missing or different. Number words are read as
// digits.
TEST_F(Verification, ScoresAndPassRule) {
  struct Case {
    const char* what;
    std::string heard;
    bool passed;
  } cases[] = {
      {"exact", kText, true},
      {"number words", "hello there my friend verification code four eight two nine one three", true},
      {"one digit off", "Hello there my friend. Verification code: 482910", true},
      {"two digits off", "Hello there my friend. Verification code: 482000", false},
      {"words left out, code right", "Hello there my friend. Code: 482913", false},
      {"other words", "Something else entirely was said here, code 482913", false},
      {"nothing heard", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty answer writes no output at all, so the tool hears nothing and the transcription is
    // empty.
    answer(c.heard);
    VerifyResult r = verify(kText, "482913");
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.transcription, c.heard);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.errorCode.has_value());
    // Every scored result carries wavHash, but it holds the recording's SHA-256 only when the
    // result passed; otherwise it is empty.
    ASSERT_TRUE(r.wavHash.has_value());
    EXPECT_EQ(*r.wavHash, c.passed ? digest::fileSha256(wav) : "");
  }
}

// A pass records the resolved path together with the hash. A wrong hash does not use the entry up,
// the right hash succeeds exactly once, and a second use fails.
TEST_F(Verification, PassingRecordingIsRememberedForOneClone) {
  answer(kText);
  VerifyResult r = verify(kText, "482913");
  ASSERT_TRUE(r.passed);
  const std::string canonicalWav = stdfs::canonical(wav).string();
  EXPECT_FALSE(verified.consume(canonicalWav, "other"));
  EXPECT_TRUE(verified.consume(canonicalWav, *r.wavHash));
  EXPECT_FALSE(verified.consume(canonicalWav, *r.wavHash));
}

// The expected text is in the Traditional table and the heard text is sentence 0 of the Simplified
// table with the same code. Under zh-Hant the expected text is compared as Simplified and scores
// 1.0; under zh it is compared as written and scores lower.
TEST_F(Verification, TraditionalChineseIsScoredAsSimplified) {
  const std::string code = "036512";
  const std::string hantText = std::string(sentences::zhHant[0]) + "。本次驗證碼：" + code;
  const std::string heard = std::string(sentences::zh[0]) + "。本次验证码：" + code;
  answer(heard);
  VerifyResult r = verify(hantText, code, "zh-Hant");
  EXPECT_TRUE(r.passed);
  EXPECT_DOUBLE_EQ(r.similarity, 1.0);
  EXPECT_EQ(r.transcription, heard);
  // Another language keeps the expected text as it is.
  r = verify(hantText, code, "zh");
  EXPECT_LT(r.similarity, 1.0);
}

// The system recogniser: logs its arguments and the mode of the folder its
// files lie in, keeps copies of the recording and the grammar files, and
// prints the canned hypothesis lines.
constexpr const char* kFakeSphinx = R"SH(#!/bin/sh
{
  for a in "$@"; do printf 'arg:%s\n' "$a"; done
  printf 'mode=%s\n' "$(stat -c %a "$(dirname "$2")")"
} > "$FAKE_ASR_LOG"
cp "$2" "$FAKE_ASR_LOG.wav"; cp "$6" "$FAKE_ASR_LOG.dict"; cp "$8" "$FAKE_ASR_LOG.fsg"
cat "$FAKE_ASR_OUT"
)SH";

// A 24 kHz mono 16-bit WAV of `frames` samples of a quiet tone.
std::string recording(size_t frames) {
  std::string pcm;
  for (size_t i = 0; i < frames; ++i) {
    // A square wave of amplitude 1000 with a period of 48 samples: 24000 / 48 = 500 Hz.
    const auto v = int16_t((i % 48) < 24 ? 1000 : -1000);
    // WAV samples are little-endian, so the low byte is written first.
    pcm.push_back(char(v & 0xff));
    pcm.push_back(char((v >> 8) & 0xff));
  }
  // The header's data size equals the PCM byte count: two bytes per frame.
  return audio::wavHeader(uint32_t(pcm.size())) + pcm;
}

// Removing the model makes verification fall back to the system recogniser. Its fake dictionary
// holds only the words these tests need, including alternate pronunciations marked "(2)".
class SystemRecogniser : public Verification {
 protected:
  void SetUp() override {
    Verification::SetUp();
    stdfs::remove_all(appData / "qwen3-asr");
    places.fallbackTool = root / "sys" / "pocketsphinx_continuous";
    places.fallbackModel = root / "sys" / "model";
    writeFile(places.fallbackTool, kFakeSphinx, 0755);
    ::chmod((root / "sys").c_str(), 0755);
    writeFile(places.fallbackModel / "en-us" / "mdef", "m");
    writeFile(places.fallbackModel / "cmudict-en-us.dict",
              "'bout B AW T\ncoffee K AA F IY\ncoffee(2) K AO F IY\ncode K OW D\nfresh F R EH SH\nhello HH AH L OW\n"
              "oh OW\none W AH N\ns EH S\nsill S IH L\nthree TH R IY\nverification V EH R AH F AH K EY SH AH N\n"
              "webinar W EH B IH N ER\nwindow W IH N D OW\nzero Z IH R OW\n");
    // 24000 frames at 24 kHz is one second of the tone.
    writeFile(wav, recording(24000));
  }
};

TEST_F(SystemRecogniser, RunsFromAnArgumentListWithGrammarFilesInAPrivateFolder) {
  // Two hypothesis lines containing filler tokens that start with "_". The expected transcription
  // drops the fillers and joins the lines with spaces.
  writeFile(outFile, "hello _ah fresh coffee\n_s verification code one three zero\n");
  // The text holds a shell command substitution. The checks below show the text is passed as a
  // list of arguments and is never run by a shell.
  const std::string text = "Hello $(touch pwned); fresh coffee. Verification code: 130";
  VerifyResult r = verify(text, "130", "en");
  EXPECT_EQ(r.transcription, "hello fresh coffee verification code one three zero");

  const std::vector<std::string> args = loggedArgs();
  // Sixteen arguments: eight option-and-value pairs, with the grammar files and the resampled
  // recording in one folder.
  ASSERT_EQ(args.size(), 16u);
  const stdfs::path dir = stdfs::path(args[1]).parent_path();
  const std::string m = places.fallbackModel.string();
  const std::vector<std::string> want = {"-infile",
                                         (dir / "reading.wav").string(),
                                         "-hmm",
                                         m + "/en-us",
                                         "-dict",
                                         (dir / "reading.dict").string(),
                                         "-fsg",
                                         (dir / "reading.fsg").string(),
                                         "-remove_silence",
                                         "no",
                                         "-beam",
                                         "1e-70",
                                         "-pbeam",
                                         "1e-70",
                                         "-wbeam",
                                         "1e-50"};
  EXPECT_EQ(args, want);
  // The private folder lies directly under the system temp folder, and the script saw it with mode
  // 700.
  EXPECT_EQ(dir.parent_path(), stdfs::temp_directory_path());
  EXPECT_NE(readAll(logFile).find("mode=700\n"), std::string::npos);
  // The folder is gone and nothing ran the text as a command.
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_FALSE(stdfs::exists("pwned"));

  // The recording at the acoustic model's rate: one second of 16 kHz samples.
  const std::string heard = readAll(logFile.string() + ".wav");
  auto info = audio::parseWav(heard);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->sampleRate, 16000u);
  EXPECT_EQ(info->dataOffset, 44u);
  // One second at 16 kHz is 16000 samples of 2 bytes, or 32000 bytes. The margin of 64 bytes (32
  // samples) allows for resampling at the edges.
  EXPECT_NEAR(double(info->dataSize), 32000.0, 64.0);
  // The 500 Hz tone stays 500 Hz: about 1,000 sign changes in its second.
  int changes = 0;
  // Starts at the second sample and compares each sample with the one before it. A 500 Hz square
  // wave changes sign twice per period, so 1000 times in a second.
  for (size_t i = info->dataOffset + 2; i + 1 < heard.size(); i += 2) {
    const auto sample = [&](size_t at) { return int16_t(uint8_t(heard[at]) | (uint8_t(heard[at + 1]) << 8)); };
    changes += (sample(i) < 0) != (sample(i - 2) < 0);
  }
  EXPECT_NEAR(changes, 1000, 30);

  // Only the text's words reach the grammar, in order; digits come from their own loop.
  const std::string fsg = readAll(logFile.string() + ".fsg");
  const std::string dict = readAll(logFile.string() + ".dict");
  EXPECT_EQ(dict.find("pwned"), std::string::npos);
  // "touch" and "pwned" are not in the dictionary and are left out. That leaves hello, fresh,
  // coffee, verification and code on states 0 to 5, so code runs from state 4 to 5.
  EXPECT_NE(fsg.find("TRANSITION 0 1 1 hello\n"), std::string::npos) << fsg;
  EXPECT_NE(fsg.find("TRANSITION 1 2 1 fresh\n"), std::string::npos) << fsg;
  EXPECT_NE(fsg.find("TRANSITION 4 5 1 code\n"), std::string::npos) << fsg;
  // Each word may be left out.
  EXPECT_NE(fsg.find("TRANSITION 0 1 0.01\n"), std::string::npos) << fsg;
  EXPECT_NE(fsg.find("TRANSITION 4 5 0.01\n"), std::string::npos) << fsg;
  // The final state loops on itself with each digit word at weight 0.1, so the code can be any run
  // of digits.
  EXPECT_NE(fsg.find("TRANSITION 5 5 0.1 zero\n"), std::string::npos) << fsg;
  EXPECT_NE(dict.find("coffee(2) K AO F IY\n"), std::string::npos) << dict;
  // zero gains a second pronunciation, the one the dictionary gives for "oh".
  EXPECT_NE(dict.find("zero(2) OW\n"), std::string::npos) << dict;
}

// Stands in for either recogniser: hangs with a child, or writes 200 MB of
// log to standard error and exits 0. Each start appends its process ids to
// the pid file.
constexpr const char* kHostileRecogniser = R"SH(#!/bin/sh
case "$FAKE_TOOL" in
  hang) sleep 600 & echo "$$ $!" >> "$FAKE_TOOL_PIDS"; wait ;;
  flood) echo "$$" >> "$FAKE_TOOL_PIDS"; yes 'INFO: feat.c(715): Initializing feature stream' | head -c 209715200 >&2 ;;
esac
)SH";

// Whether a process has ended (or ended and waits to be reaped).
bool ended(long pid) {
  // In /proc/<pid>/stat the state letter follows ") ". rfind finds the last parenthesis, which
  // allows a process name that itself contains ')'. A missing file reads as empty and counts as
  // ended, and so does a zombie (Z).
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// A recogniser that hangs or floods its error output is stopped at its limit:
// the verification fails with a short reason, nothing of the tool is left,
// and the program does not grow with what it wrote.
TEST_F(SystemRecogniser, HungOrFloodingRecogniserIsStopped) {
  // A two-second limit keeps the hang cases short.
  timeLimit = {std::chrono::seconds(2), 0};
  const stdfs::path pidFile = root / "tool.pids";
  setenv("FAKE_TOOL_PIDS", pidFile.c_str(), 1);
  struct Case {
    bool sherpa;
    const char* mode;
    const char* error;
  } cases[] = {
      {true, "hang", "ASR failed: timed out after 2 s"},
      {true, "flood", "ASR failed: too much error output (over 64 MiB)"},
      {false, "hang", "ASR failed: timed out after 2 s"},
      {false, "flood", "ASR failed: too much error output (over 64 MiB)"},
  };
  // Resetting the peak first means the comparison at the end covers only these four runs.
  testing::resetPeakMemory();
  const size_t peakBefore = testing::peakMemoryBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sherpa ? "sherpa-onnx " : "pocketsphinx ") + c.mode);
    // With the model the specified recogniser runs, without it the system's.
    if (c.sherpa) writeFile(appData / "qwen3-asr" / "encoder.int8.onnx", "model");
    else stdfs::remove_all(appData / "qwen3-asr");
    writeFile(c.sherpa ? toolDir / "sherpa-onnx-offline" : places.fallbackTool, kHostileRecogniser, 0755);
    setenv("FAKE_TOOL", c.mode, 1);
    stdfs::remove(pidFile);
    const auto start = Clock::now();
    // Running verification on another thread lets a hang be cut off after 60 s instead of stopping
    // the whole test.
    auto run = std::async(std::launch::async, [&] { return verify(kText, "482913", "en"); });
    const bool done = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    std::vector<long> pids;
    {
      std::istringstream in(readAll(pidFile));
      for (long p; in >> p;) pids.push_back(p);
    }
    if (!done) {
      ADD_FAILURE() << "still running after 60 s";
      // Killing the recorded processes ends the hang so that run.get() can return.
      for (long p : pids) ::kill(static_cast<pid_t>(p), SIGKILL);
    }
    const VerifyResult r = run.get();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.errorCode, "ERR_VRFY_ASR");
    EXPECT_FALSE(r.passed);
    EXPECT_FALSE(pids.empty());
    // Both the shell and its sleeping child must have ended, so the whole process tree is stopped,
    // not just the tool itself.
    for (long p : pids) EXPECT_TRUE(ended(p)) << p;
  }
  // The flood writes 200 MB, but error output is cut off at 64 MiB, so peak memory grows by less
  // than 100 MiB.
  EXPECT_LT(testing::peakMemoryBytes() - peakBefore, size_t(100) << 20);
  unsetenv("FAKE_TOOL");
  unsetenv("FAKE_TOOL_PIDS");
}

// Words are lowercased and their accents stripped. Hyphens and commas split words, and digits are
// dropped. An apostrophe inside a word is kept, and a curly one becomes straight. A leading
// apostrophe and the ellipsis are dropped.
TEST_F(SystemRecogniser, GrammarWordsFromTheText) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"The Café's window-sill, 'bout 482913", {"the", "cafe's", "window", "sill", "bout"}},
      {"naïve  ÀÉÎÕÜ… l’été", {"naive", "aeiou", "l'ete"}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(sphinx::readingWords(c.text), c.words) << c.text;
  std::string many;
  for (int i = 0; i < 300; ++i) many += "word ";
  // Of 300 words only the first 200 are kept.
  EXPECT_EQ(sphinx::readingWords(many).size(), 200u);

  // A word the dictionary lacks is spelled as two of its words, or left out;
  // a one-letter part would be said as its letter ("webinar" "ess").
  const auto g =
      sphinx::buildReadingGrammar("windowsill hello blorptastic webinars", places.fallbackModel / "cmudict-en-us.dict");
  EXPECT_EQ(g.words, (std::vector<std::string>{"windowsill", "hello"}));
  EXPECT_NE(g.dictionary.find("windowsill W IH N D OW S IH L\n"), std::string::npos) << g.dictionary;

  // A very long word is passed over at once, not after trying each of its splits.
  const auto start = Clock::now();
  const auto longWord =
      sphinx::buildReadingGrammar("hello " + std::string(64000, 'a'), places.fallbackModel / "cmudict-en-us.dict");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(longWord.words, (std::vector<std::string>{"hello"}));
}

TEST_F(SystemRecogniser, Failures) {
  // Not a 16-bit mono PCM recording: the recogniser never runs.
  writeFile(wav, "RIFF-recording-bytes");
  VerifyResult r = verify(kText, "482913", "en");
  EXPECT_EQ(r.errorCode, "ERR_VRFY_ASR");
  EXPECT_EQ(r.error, "ASR failed: the recording is not a 16-bit mono PCM WAV file");
  EXPECT_FALSE(stdfs::exists(logFile));
  // Only English is recognised here.
  writeFile(wav, recording(2400));
  EXPECT_EQ(verify(kText, "482913", "fr").errorCode, "ERR_VRFY_MODEL");
  // A failing run.
  writeFile(places.fallbackTool, "#!/bin/sh\nexit 4\n", 0755);
  r = verify(kText, "482913", "en");
  EXPECT_EQ(r.error, "ASR failed: exit status 4");
}

// Takes the first line whose "text" is a non-empty string, trimmed. An empty or non-string text is
// skipped. With no such line the whole output is returned, trimmed.
TEST(ParseTranscription, FirstJsonLineWithText) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"log line\n{\"text\": \"\"}\n{\"text\": \"你好\"}\n", "你好"},
      {"  plain words \n", "plain words"},
      {"{broken\n{\"lang\": \"en\"}\n", "{broken\n{\"lang\": \"en\"}"},
      {"{\"text\": 5}\n  {\"text\": \"a b\"}  ", "a b"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(parseSherpaTranscription(c.out), c.want) << c.out;
}

TEST(FileDigest, EmptyAndMissingFiles) {
  testing::ScratchDir dir;
  const auto empty = dir.path() / "empty";
  std::ofstream(empty).close();
  EXPECT_EQ(digest::fileSha256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file throws rather than returning a digest.
  EXPECT_THROW(digest::fileSha256(dir.path() / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace pell
