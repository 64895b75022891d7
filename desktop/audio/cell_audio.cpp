// Saving one cell's generated audio into the project, with format conversion and speed, pitch and volume effects.
#include "audio/cell_audio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <random>
#include <set>

#include "audio/ffmpeg.h"
#include "audio/merge.h"
#include "base/base64.h"
#include "base/data_url.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/project_layout.h"
#include "core/resource_urls.h"
#include "core/telemetry.h"
#include "core/tool_run.h"
#include "documents/audio_folders.h"
#include "documents/cell_data.h"
#include "documents/cell_data_json.h"
#include "documents/cell_edits.h"

namespace pell {

namespace stdfs = std::filesystem;

RawJson toJson(const CellSaveResult& r) {
  JsonWriter w(false);
  w.beginObject();
  w.key("cell");
  writeCell(w, r.cell);
  w.key("audioUrl");
  w.string(r.audioUrl);
  w.key("audioExists");
  w.boolean(r.audioExists);
  w.endObject();
  return {w.take()};
}

namespace {

// "%.4f" without the locale.
std::string fixed4(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  return std::string(buf, res.ptr);
}

bool allowedCellFormat(const std::string& f) { return f == "wav" || f == "mp3" || f == "m4a"; }

}  // namespace

std::string audioEffectsFilter(double speed, double pitch, double volume) {
  std::vector<std::string> parts;
  if (speed != 1.0) parts.push_back("atempo=" + fixed4(std::clamp(speed, 0.5, 2.0)));
  if (pitch != 1.0) parts.push_back("asetrate=24000*" + fixed4(std::clamp(pitch, 0.5, 2.0)) + ",aresample=24000");
  if (volume != 1.0) parts.push_back("volume=" + fixed4(std::clamp(volume, 0.0, 3.0)));
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

void applyAudioEffectsFile(const std::string& path, double speed, double pitch, double volume) {
  if (speed == 1.0 && pitch == 1.0 && volume == 1.0) return;
  std::error_code ec;
  if (!stdfs::exists(path, ec)) throw std::runtime_error("audio file not found: " + path);
  std::string chain = audioEffectsFilter(speed, pitch, volume);
  // Named as every temporary, so that one a kill leaves is removed at the next project opening.
  std::string tmp = path + fs::tempSuffix() + stdfs::path(path).extension().string();
  log::debug("[FFMPEG] using binary: {}, filter: {}", ffmpegPath(), chain);
  ToolResult r = runFfmpeg({"-i", path, "-af", chain, "-y", tmp}, ffmpegTimeLimitForFile(path));
  if (!r.ok) {
    fs::removeQuietly(tmp);
    throw std::runtime_error("ffmpeg failed: " + failureText(r));
  }
  // Speed and pitch shorten or lengthen the audio by their factors.
  const double factor =
      (speed != 1.0 ? std::clamp(speed, 0.5, 2.0) : 1.0) * (pitch != 1.0 ? std::clamp(pitch, 0.5, 2.0) : 1.0);
  try {
    checkToolOutput(tmp, runInputSeconds(path, r) / factor);
  } catch (const std::exception& e) {
    fs::removeQuietly(tmp);
    throw std::runtime_error(std::string("ffmpeg failed: ") + e.what());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    fs::removeQuietly(tmp);
    throw std::runtime_error("failed to replace audio file: rename " + tmp + " " + path + ": " + err);
  }
}

namespace {

// Writes the cell's audio into the document folder as a finished temporary
// file: conversion and effects run on it, and only saveRawAudio renames it to
// the cell's audio name, so a failure never leaves a broken or half-processed
// file behind. Answers the temporary's path.
stdfs::path writeCellAudio(const stdfs::path& docDir, int64_t index, const std::string& text, const std::string& format,
                           const std::string& data, double speed, double pitch, double volume) {
  fs::ensureDir(docDir);
  const std::string base = cellAudioName(index, text);
  const std::string suffix = fs::tempSuffix();
  stdfs::path work = docDir / (base + suffix + "." + format);

  if (format == "m4a") {
    stdfs::path wavIn = docDir / (base + suffix + ".wav");
    try {
      fs::writeFileAtomic(wavIn, data);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("m4a conversion failed: failed to write tmp wav: ") + e.what());
    }
    log::debug("[M4A] converting {} -> {} (ffmpeg={})", wavIn.string(), work.string(), ffmpegPath());
    ToolResult r = runFfmpeg({"-i", wavIn.string(), "-f", "ipod", "-c:a", "aac", "-b:a", "128k", "-y", work.string()},
                             ffmpegTimeLimit(audioSecondsBound(data.size())));
    const double inputSeconds = runInputSeconds(wavIn.string(), r);
    fs::removeQuietly(wavIn);
    if (!r.ok) {
      fs::removeQuietly(work);
      throw std::runtime_error("m4a conversion failed: ffmpeg wav->m4a failed: " + failureText(r));
    }
    try {
      checkToolOutput(work.string(), inputSeconds);
    } catch (const std::exception& e) {
      fs::removeQuietly(work);
      throw std::runtime_error(std::string("m4a conversion failed: ffmpeg wav->m4a failed: ") + e.what());
    }
    log::debug("[M4A] conversion success: {}", work.string());
  } else {
    fs::writeFileAtomic(work, data);
  }
  try {
    applyAudioEffectsFile(work.string(), speed, pitch, volume);
  } catch (...) {
    fs::removeQuietly(work);
    throw;
  }
  return work;
}

// "<folder>/<name>" without the extension of its last element.
std::string withoutExtension(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  const size_t dot = rel.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return rel;
  return rel.substr(0, dot);
}

// Empty when the cell is still what its audio was made from, else why not.
std::string changedSince(const FileData& d, const Cell& c, const SpokenAs& spoken, double speed, double pitch,
                         double volume) {
  if (c.text != spoken.text) return "its text was edited";
  const VoiceParams now = spokenVoice(d, c);
  if (now.voiceKey != spoken.voiceKey || now.speed != oneIfZero(speed) || now.pitch != oneIfZero(pitch) ||
      now.volume != oneIfZero(volume))
    return "its voice was changed";
  return "";
}

}  // namespace

std::string freeCellAudioName(const std::vector<Cell>& cells, size_t index, const std::string& dirName,
                              const stdfs::path& docDir) {
  const Cell& self = cells.at(index);
  const std::string first = cellAudioName(static_cast<int64_t>(index), self.text);
  std::set<std::string> named{dirName + "/" + dirName};  // the merged file
  for (size_t i = 0; i < cells.size(); ++i)
    if (i != index && !cells[i].audioFile.empty()) named.insert(withoutExtension(cells[i].audioFile));
  const std::string own = self.audioFile.empty() ? "" : withoutExtension(self.audioFile);
  const size_t tries = cells.size() + 1000;
  for (size_t n = 1; n <= tries; ++n) {
    const std::string name = n == 1 ? first : first + " (" + std::to_string(n) + ")";
    const std::string rel = dirName + "/" + name;
    if (named.count(rel)) continue;
    // A file that no cell names now may still be a deleted cell's, which an undo brings back.
    bool taken = false;
    if (rel != own)
      for (const char* ext : {".wav", ".mp3", ".m4a"})
        taken = taken || fs::entryPresence(docDir / (name + ext)) != fs::Presence::Absent;
    if (!taken) return name;
  }
  throw OpError("no free audio file name for the cell in " + dirName);
}

CellSaveResult saveRawAudio(App& app, const std::string& fileName, const std::string& cellId,
                            const std::string& audioBase64, const std::string& formatIn, double speed, double pitch,
                            double volume, const std::optional<SpokenAs>& spoken) {
  const std::string format = formatIn.empty() ? "wav" : formatIn;
  if (!allowedCellFormat(format)) throw OpError("unsupported audio format: " + format);
  checkDocName(fileName);
  std::string data;
  try {
    data = base64::decode(audioBase64);
  } catch (const std::invalid_argument& e) {
    trackParagraphTTSSave("failed", "invalid base64");
    throw OpError(std::string("invalid base64: ") + e.what());
  }

  int64_t index = -1;
  std::string text, dirName;
  stdfs::path docDir, root;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(app.mu);
    FileData d = loadFileData(app, fileName);
    auto& cells = d.cellList();
    auto it = std::find_if(cells.begin(), cells.end(), [&](const Cell& c) { return c.id == cellId; });
    if (it == cells.end()) throw OpError("cell not found");
    if (spoken) {
      const std::string why = changedSince(d, *it, *spoken, speed, pitch, volume);
      if (!why.empty()) throw OpError(std::string(kCellChangedError) + ": " + why);
    }
    index = it - cells.begin();
    text = it->text;
    epoch = app.projectEpoch.load();
    // The document's own folder, or the one it gets when this save succeeds.
    dirName = pickDocumentAudioDirName(app, fileName);
    docDir = audioBasePath(app) / dirName;
    root = app.projectPath.get();
  }
  // Never written through a link out of the project.
  checkInsideProject(root, docDir);

  const stdfs::path work = writeCellAudio(docDir, index, text, format, data, speed, pitch, volume);

  Cell updated;
  std::string rel;
  try {
    std::lock_guard lock(app.mu);
    if (app.projectEpoch.load() != epoch) throw OpError("project changed during audio save");
    FileData d = loadFileData(app, fileName);
    auto& cells = d.cellList();
    auto it = std::find_if(cells.begin(), cells.end(), [&](const Cell& c) { return c.id == cellId; });
    if (it == cells.end()) throw OpError("cell not found");
    if (spoken) {
      // The new audio speaks what the cell no longer says: it is dropped with its temporary.
      const std::string why = changedSince(d, *it, *spoken, speed, pitch, volume);
      if (!why.empty()) throw OpError(std::string(kCellChangedError) + ": " + why);
    }
    // The folder is marked as the document's now that there is audio to keep in it.
    if (claimDocumentAudioDir(app, fileName, dirName) != dirName)
      throw OpError("the document's audio folder changed during audio save");
    // Named while no other save can name a file: never one that another cell names.
    const std::string name =
        freeCellAudioName(cells, static_cast<size_t>(it - cells.begin()), dirName, docDir) + "." + format;
    if (::rename(work.c_str(), (docDir / name).c_str()) != 0)
      throw std::runtime_error("rename " + work.string() + ": " + std::strerror(errno));
    rel = dirName + "/" + name;
    it->status = "done";
    it->audioFile = rel;
    saveFileData(app, d);
    updated = *it;
  } catch (...) {
    fs::removeQuietly(work);
    throw;
  }
  trackParagraphTTSSave("success", "");
  {
    std::lock_guard lock(app.mu);
    if (app.projectEpoch.load() != epoch) throw OpError("project changed during audio save");
  }
  ResourceResolver resolver = newResourceResolver(app);
  auto [url, exists] = resolver.URL("project", rel);
  (void)exists;
  return CellSaveResult{std::move(updated), url, true};
}

SpokenAs decodeSpokenAs(const json& v) {
  const auto field = [&](const char* name) {
    if (!v.is_object() || !v.contains(name) || !v[name].is_string())
      throw OpError(std::string("SaveRawAudio: argument 8: \"") + name + "\" text expected");
    return v[name].get<std::string>();
  };
  return SpokenAs{field("text"), field("voiceKey")};
}

std::string readLocalFileDataURL(const std::string& path) {
  try {
    return imageDataURL(path);
  } catch (const std::runtime_error& e) {
    throw OpError(e.what());
  }
}

void bindCellAudio(Bindings& b) {
  // Seven arguments, and an eighth ({"text", "voiceKey"}: what was spoken) that older callers leave out.
  b.addRaw("SaveRawAudio", [](App& app, const json& args) -> json {
    const std::string op = "SaveRawAudio";
    if (!args.is_array() || (args.size() != 7 && args.size() != 8)) throw OpError(op + ": expected 7 or 8 argument(s)");
    auto text = [&](size_t i) { return detail::decodeArg<std::string>(args[i], i, op); };
    auto number = [&](size_t i) { return detail::decodeArg<double>(args[i], i, op); };
    std::optional<SpokenAs> spoken;
    if (args.size() == 8) spoken = decodeSpokenAs(args[7]);
    const CellSaveResult r =
        saveRawAudio(app, text(0), text(1), text(2), text(3), number(4), number(5), number(6), spoken);
    return json::parse(toJson(r).text);
  });
  b.add("ReadLocalFileDataURL", [](App&, std::string path) { return readLocalFileDataURL(path); });
}

}  // namespace pell
