#pragma once
// One audio file for a whole document (WAV, MP3 or chaptered M4B), and the
// small operations on a document's audio files.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace pell {

struct App;
class Bindings;

struct ChapterMeta {
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::string title;
};

// ffmpeg concat list line for one file, with ' written as '\''.
std::string concatListLine(const std::string& path);
// ;FFMETADATA1 text with the chapters; values escaped so that they cannot
// start new keys or sections.
std::string ffmetadataText(const std::string& title, const std::vector<ChapterMeta>& chapters);
// A chapter title: the text, or its first 40 characters and "...".
std::string chapterTitle(const std::string& text);
// Duration in seconds from ffmpeg's description of the file (0 when unknown).
double probeDurationSeconds(const std::string& path);

// Answers the merged file's path relative to dravik_audio.
std::string mergeFileAudio(App& app, const std::string& fileName, const std::string& format);

struct FullAudioInfo {
  std::string url;
  bool exists = false;
};
FullAudioInfo getFullAudioInfo(App& app, const std::string& fileName, const std::string& format);
bool checkAudioFileExists(App& app, const std::string& audioFile, const std::string& format);
bool hasFileAudioDir(App& app, const std::string& fileName);
void cleanCellAudio(App& app, const std::string& fileName, const std::string& format);
// Make the document's audio folder, or the project's dravik_audio, and show it
// in the file browser.
void openAudioFolder(App& app, const std::string& fileName);
void openAudioBaseFolder(App& app);

void bindAudioMerge(Bindings& b);

}  // namespace pell
