#pragma once
// Verification of a clone recording: the offline speech recogniser transcribes
// it, the transcription is scored against the verification text and its code,
// and a passing recording's SHA-256 fingerprint is remembered so that only
// that recording, unchanged, can be cloned once.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "voices/verification_text.h"

namespace pell {

struct VerifyResult {
  bool passed = false;
  double similarity = 0;
  std::string transcription;
  std::optional<std::string> wavHash;  // present in the timed-out and completed answers
  std::string error;
  std::optional<std::string> errorCode;  // present in failure answers only
};
void to_json(json& j, const VerifyResult& r);

// Where the recogniser and its model are looked for. The program fills it
// from its own folders; tests point it at their fakes.
struct RecogniserPlaces {
  std::filesystem::path executable;    // the program's own executable ("" when unknown)
  std::string serverDir;               // the speech server's folder ("" when unknown)
  std::filesystem::path appData;       // the application data folder
  std::optional<std::string> asrRoot;  // the recorded speech-recognition support folder, when found
  // The system recogniser used when the specified one is not installed.
  std::filesystem::path fallbackTool = "/usr/bin/pocketsphinx_continuous";
  std::filesystem::path fallbackModel = "/usr/share/pocketsphinx/model/en-us";
};

// The folder that holds the specified recogniser ("" when none): beside the
// program's shared data, then beside the speech server.
std::string sherpaOnnxDir(const RecogniserPlaces& places);
// The recogniser executable when it exists and may be run, else "".
std::string getSherpaOnnxBin(const RecogniserPlaces& places);
// The recognition model folder (holding encoder.int8.onnx), else "".
std::string getQwen3ASRModelDir(const RecogniserPlaces& places);
// The transcription hint for a language ("" for languages without one).
std::string verifyHint(const std::string& lang);
// The first JSON line of the output with a non-empty "text", else the whole
// output trimmed.
std::string parseSherpaTranscription(const std::string& output);

// A program that may be run on the user's behalf: a regular executable file
// owned by root or by us that nobody else can write, in a folder nobody else
// can write. Links are followed and both ends checked.
bool trustedTool(const std::filesystem::path& path);

// Passing recordings and their fingerprints, each consumed by one clone.
class VerifiedRecordings {
 public:
  // Notes a recording that passed (replacing an earlier note of the path); never fails.
  void remember(const std::string& path, const std::string& hash);
  // True, and forgotten, when `path` passed verification with `hash`.
  bool consume(const std::string& path, const std::string& hash);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> byPath_;
};
// The program-wide list; never fails.
VerifiedRecordings& verifiedRecordings();

struct VerifyRequest {
  std::string wavPath;
  std::string expectedText;
  std::string code;
  std::string lang;
};

// How long the recogniser may take: `base`, plus `perRecordedSecond` for each
// second of audio a recording of its size can hold (taken as 16 kHz 16-bit
// mono, which no clone recording is below).
struct RecogniserTimeLimit {
  std::chrono::milliseconds base{std::chrono::seconds(120)};
  double perRecordedSecond = 4;
};

struct VerifyContext {
  const VerificationWindow& window;
  RecogniserPlaces places;
  std::filesystem::path recordingsDir;  // only recordings inside it are read
  VerifiedRecordings& verified;
  RecogniserTimeLimit timeLimit{};
};

// Verifies one recording; every outcome, failures included, is in the answer.
// Blocks until the recogniser exits; it runs in a process group of its own
// and is stopped, as a failed run, when it passes its time limit or writes
// too much.
VerifyResult verifyCloneRecording(const VerifyRequest& req, const VerifyContext& ctx);

// The canonical path of a saved clone recording: a regular file directly
// inside the recordings folder. Throws std::runtime_error otherwise.
std::string savedRecordingPath(const std::filesystem::path& recordingsDir, const std::string& wavPath);

}  // namespace pell
