#pragma once
// Saving one cell's generated audio into the project, with format conversion
// and speed, pitch and volume effects.
#include <string>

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

// The ffmpeg filter chain for the effects, "" when all are 1.0.
std::string audioEffectsFilter(double speed, double pitch, double volume);

// Applies the effects to the file in place (through a temporary file and a rename).
// Throws std::runtime_error with the failure text.
void applyAudioEffectsFile(const std::string& path, double speed, double pitch, double volume);

CellSaveResult saveRawAudio(App& app, const std::string& fileName, const std::string& cellId,
                            const std::string& audioBase64, const std::string& format, double speed, double pitch,
                            double volume);

std::string readLocalFileDataURL(const std::string& path);

void bindCellAudio(Bindings& b);

}  // namespace pell
