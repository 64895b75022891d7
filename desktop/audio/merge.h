#pragma once
// One audio file for a whole document (WAV, MP3 or chaptered M4B), and the
// small operations on a document's audio files.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pell {

struct App;
class Bindings;
struct ToolResult;

struct ChapterMeta {
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::string title;
};

// ffmpeg concat list line for one file, with ' written as '\''. The text
// helpers below never fail.
std::string concatListLine(const std::string& path);
// ;FFMETADATA1 text with the chapters; values escaped so that they cannot
// start new keys or sections.
std::string ffmetadataText(const std::string& title, const std::vector<ChapterMeta>& chapters);
// A chapter title: the text, or its first 40 characters and "...".
std::string chapterTitle(const std::string& text);
// Duration in seconds from ffmpeg's description of the file (0 when unknown).
// Throws OpError when ffmpeg is stopped at its limits (ffmpeg.h).
double probeDurationSeconds(const std::string& path);
// The length in seconds of the audio file an ffmpeg run read: measured by the
// program where it can (a WAV header, MP3 frames), else the run's own
// "Duration" line (reportedInputSeconds); 0 when neither tells. Never fails.
double runInputSeconds(const std::string& inputPath, const ToolResult& r);
// Checks the file a successful ffmpeg run wrote from `expectedSeconds` of
// audio (0: unknown) before it replaces anything: ffmpeg exits 0 after
// failing to write on a full disk. Throws std::runtime_error "it wrote no
// audio that can be read" for an empty or undecodable file, "it wrote X s of
// audio for Y s" for one under nine tenths of the expected length; OpError
// when the probe is stopped at its limits.
void checkToolOutput(const std::string& path, double expectedSeconds);

// Joins the document's cell audio into one file and answers its path relative
// to dravik_audio. Throws OpError for an unknown format, a bad name or no
// audio to merge, a document audio folder that leads out of the project
// (checkInsideProject), and (with the reason) when ffmpeg or the write fails,
// ffmpeg's output is empty, undecodable or cut short, an M4B states more audio
// than it holds, or ffmpeg is stopped at its limits; a failed merge leaves no
// partial file and the earlier merged file as it was. A part that is not a
// regular file within its bound, not in a format cells are saved in (WAV, MP3,
// M4A, by its content) or that ffmpeg finds no audio in is left out.
std::string mergeFileAudio(App& app, const std::string& fileName, const std::string& format);

// A cell whose audio a merge joined, with the file it named then.
struct MergedCell {
  std::string id;
  std::string audioFile;
};
struct MergeReport {
  std::string path;                // as mergeFileAudio answers it
  std::vector<MergedCell> joined;  // in document order: the cells whose audio the merged file holds
};
// mergeFileAudio, answering also which cells it joined (a cell whose part was
// left out is not among them); throws as mergeFileAudio.
MergeReport mergeFileAudioReport(App& app, const std::string& fileName, const std::string& format);

struct FullAudioInfo {
  std::string url;
  bool exists = false;
};
// The merged file's URL and whether it exists; empty for a bad name or format. Never fails.
FullAudioInfo getFullAudioInfo(App& app, const std::string& fileName, const std::string& format);
// Whether the cell file, the one the merge reads, is of `format` (by its extension), exists and is not
// empty; false for a bad path. Never fails.
bool checkAudioFileExists(App& app, const std::string& audioFile, const std::string& format);
// Whether the document's audio folder holds anything; false for a bad name. Never fails.
bool hasFileAudioDir(App& app, const std::string& fileName);
// Removes the document's cell files of `format`, keeping the merged file;
// does nothing for a bad name or format or without a project, and skips files
// it cannot remove. Throws OpError (checkInsideProject) when the document's
// audio folder leads out of the project, removing nothing.
void cleanCellAudio(App& app, const std::string& fileName, const std::string& format);
// Make the document's audio folder, or the project's dravik_audio, and show it
// with the installed dialog service's showFolder (the file browser, or the
// page for a shell without one). Throw OpError "no project open", "invalid file name" or,
// for a folder that a link leads out of the project, checkInsideProject's
// error (nothing is made or shown); and what showFolder throws.
void openAudioFolder(App& app, const std::string& fileName);
void openAudioBaseFolder(App& app);

// Tests only, and only with PELLAPP_TEST_HOOKS=1: called with a part's path
// each time a merge is about to open it for reading.
std::function<void(const std::string&)>& mergePartHook();

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindAudioMerge(Bindings& b);

}  // namespace pell
