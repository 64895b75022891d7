#pragma once
// Saving one cell's generated audio into the project, with format conversion
// and speed, pitch and volume effects.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "documents/cell_data.h"

namespace pell {

struct App;
class Bindings;

struct CellSaveResult {
  Cell cell;  // the updated cell
  std::string audioUrl;
  bool audioExists = false;
};
// {"cell":..,"audioUrl":..,"audioExists":..} in compact form, the page's reply.
RawJson toJson(const CellSaveResult& r);

// The ffmpeg filter chain for the effects, "" when all are 1.0; never fails.
std::string audioEffectsFilter(double speed, double pitch, double volume);

// Applies the effects to the file in place (through a temporary file and a
// rename, only when ffmpeg's output holds the audio: see checkToolOutput).
// Throws std::runtime_error with the failure text, the file unchanged.
void applyAudioEffectsFile(const std::string& path, double speed, double pitch, double volume);

// What a cell's audio was made from: its text and voice key (speed, pitch and
// volume are the effects the save is given).
struct SpokenAs {
  std::string text;
  std::string voiceKey;
};
// The start of the refusal of a save whose cell changed since its audio was asked for.
inline constexpr const char* kCellChangedError = "cell changed since its audio was made";
// The eighth argument of the bound save, {"text": .., "voiceKey": ..}; throws OpError when it is not one.
SpokenAs decodeSpokenAs(const json& v);

// The base name (no extension) for the audio of cells[index] in the document
// folder `dirName` at `docDir`: cellAudioName of its position and text where
// that is free, else that name followed by " (2)", " (3)" ... A name is taken
// when another cell's audio file has it (in any format), it is the merged
// file's, or a file of it exists that is not the cell's own (a deleted cell's,
// which an undo brings back). Throws OpError when no name is free.
std::string freeCellAudioName(const std::vector<Cell>& cells, size_t index, const std::string& dirName,
                              const std::filesystem::path& docDir);

// Stores the Base64 audio as the cell's file in `format` (wav when empty) with
// the effects, in the document's own audio folder (documents/audio_folders.h)
// under the name freeCellAudioName gives, and marks the cell done. With
// `spoken`, the cell is marked done only while its text and spoken voice
// (spokenVoice) are those it was made from and those effects: otherwise it
// throws OpError "<kCellChangedError>: <why>", the cell and its files as they
// were. Throws OpError for a bad name, format,
// Base64 text or cell id, or a document audio folder that leads out of the
// project (checkInsideProject); std::runtime_error when converting or writing
// fails or ffmpeg's output is no audio or cut short, the cell and its earlier
// file then as they were.
CellSaveResult saveRawAudio(App& app, const std::string& fileName, const std::string& cellId,
                            const std::string& audioBase64, const std::string& format, double speed, double pitch,
                            double volume, const std::optional<SpokenAs>& spoken = std::nullopt);

// A voice's cover picture as a data: URL (imageDataURL, base/data_url.h).
// Throws OpError with the reason when it is no readable PNG, JPEG or WebP
// file within kMaxImageBytes.
std::string readLocalFileDataURL(const std::string& path);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindCellAudio(Bindings& b);

}  // namespace pell
