#pragma once
// Voice cloning: the verification text, the saved recording, its verification
// and the clone itself through the speech server for the Qwen3 engine, the
// Ostrel engine or both. The operations never reject the page's call: every
// outcome is an answer with data or with error and errorCode.
#include <filesystem>
#include <string>

#include "base/json.h"

namespace pell {

struct App;
class Bindings;

// <app data>/tmp/clone: the recordings awaiting a clone (cleared at start-up).
std::filesystem::path cloneTmpDir();
// <app data>/voices/clone: the folders of Qwen3 clones.
std::filesystem::path cloneVoicesDir();

struct CloneAnswer {
  std::string data;           // the recording's path or the new voice's key
  std::string partial;        // "ostrel" when only the Qwen3 half of a both-engine clone was made
  std::string partialReason;  // the failed Ostrel step's error code
  std::string error;
  std::string errorCode;
};
// {"data"[, "partial", "partialReason"]} or {"error", "errorCode"}.
void to_json(json& j, const CloneAnswer& a);

// Writes a recording (Base64 of the page's WAV) as a new file in the
// recordings folder and answers its path.
CloneAnswer saveCloneRecording(const std::string& base64Wav);

struct CloneRequest {
  std::string wavPath;
  std::string name;
  std::string lang;
  std::string refText;
  std::string cover;
  std::string wavHash;
  std::string previewTexts;  // JSON object: engine -> preview sentence
  std::string engine;        // "qwen3", "ostrel" or "both"
};

// Clones a verified recording: only a recording that passed verification,
// unchanged, is accepted, once. Emits clone:progress while the speech server
// works and voices:updated for each saved voice.
CloneAnswer executeClone(App& app, const CloneRequest& req);

// The display name of a language code ("English", "Deutsch"); other codes
// are answered unchanged.
std::string cloneLanguageDisplay(const std::string& lang);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindVoiceCloning(Bindings& b);

}  // namespace pell
