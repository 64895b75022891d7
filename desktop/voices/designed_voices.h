#pragma once
// Voices the user made (designed, fine-tuned, cloned): keeping a speech
// server candidate in the voices folder and the catalogue, renaming, new
// covers and deleting. Every name that becomes a path is checked and kept
// inside its folder.
#include <filesystem>
#include <string>
#include <vector>

namespace pell {

struct App;
class Bindings;
struct SpeechServer;

// <app data>/voices/design: the folders of Qwen3 designed voices.
std::filesystem::path designVoicesDir();
// <app data>/voices/ostrel/<voiceType>: the folders of Ostrel user voices.
std::filesystem::path ostrelUserVoicesDir(const std::string& voiceType);

// Writes an image data URL cover as cover.png, cover.webp or cover.jpg in dir
// and answers that path; any other cover, or one that cannot be decoded or
// written, is answered unchanged.
std::string saveCoverFile(const std::filesystem::path& dir, const std::string& cover);

// Fetches `target` (a path and query) from the speech server into path
// (replaced atomically). Throws OpError "HTTP <status>: <body>" on another
// status than 200, or the transport or write error.
void downloadToFile(const SpeechServer& server, const std::string& target, const std::filesystem::path& path);

struct DesignedVoiceRequest {
  std::string voiceType;  // "design" or "custom"
  std::string tmpId;      // the candidate's id on the speech server
  std::string name;
  std::string lang;
  std::string langDisplayText;
  std::string prompt;
  std::string cover;   // an emoji or an image data URL
  std::string engine;  // "qwen3" or "ostrel"
  std::vector<std::string> tags;
};

// Fetches the candidate's voice file and audio into a new voice folder, adds
// the catalogue row, then tells the server to drop the candidate. Throws
// OpError on refused input or a failed step; a failed step leaves no folder
// behind and the candidate on the server.
void saveDesignedVoice(App& app, const DesignedVoiceRequest& r);

// Removes a designed, fine-tuned or cloned voice's row and its folder (only
// a folder inside the voices folders), then emits voices:updated.
void deleteDesignedVoice(App& app, const std::string& key);

// Renames the voice; an image data URL cover is written over the voice's
// cover file (cover.jpg in its folder when it has none yet) and stored as its
// cover. Emits voices:updated on success. Throws OpError when the voice is
// unknown or not the user's, or the image cannot be decoded or written.
void updateDesignedVoice(App& app, const std::string& key, const std::string& name, const std::string& cover);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindDesignedVoices(Bindings& b);

}  // namespace pell
