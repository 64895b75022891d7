// One audio file for a whole document (WAV, MP3 or chaptered M4B), and the small operations on a document's audio
// files.
#include "audio/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "audio/ffmpeg.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/audio_formats.h"
#include "core/bindings.h"
#include "core/dialogs.h"
#include "core/platform_linux.h"
#include "core/project_layout.h"
#include "core/resource_server.h"
#include "core/resource_urls.h"
#include "core/telemetry.h"
#include "core/tool_run.h"
#include "documents/audio_folders.h"
#include "documents/cell_data.h"

namespace pell {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kShortPauseSamples = 9600;  // 0.4 s
constexpr size_t kLongPauseSamples = 19200;  // 0.8 s after headings
constexpr uint64_t kMaxWavData = UINT32_MAX - 36;
// A cell's audio is seconds to minutes of speech: half an hour of the saved
// PCM (24 kHz, 16-bit, mono; more bytes a second than any compressed format
// the cells are saved in), with room for headers, bounds every part a merge
// reads or hands to ffmpeg. A larger file is left out, as an unreadable one is.
constexpr uint64_t kMaxPartBytes = uint64_t(30 * 60) * 48000 + (1 << 20);

// A merge failure whose telemetry reason differs from the text the page gets.
struct MergeFailed : OpError {
  MergeFailed(const std::string& message, std::string why) : OpError(message), reason(std::move(why)) {}
  std::string reason;
};

[[noreturn]] void saveFailed(const std::string& why) { throw MergeFailed("failed to save merged audio: " + why, why); }

[[noreturn]] void m4bFailed(const ToolResult& r) {
  // Only the end of ffmpeg's messages: they can be long, and the reason lies there.
  throw MergeFailed("ffmpeg merge m4b failed: " + failureText(r),
                    "ffmpeg merge m4b failed: " + (r.overLimit ? r.error : lastLines(r.output)));
}

// Why a tool's output of `seconds` is no result for an input of `expected`
// seconds (0: unknown): none, or implausibly short; nullopt when it is plausible.
std::optional<std::string> shortOutput(double seconds, double expected) {
  if (!(seconds > 0)) return "it wrote no audio that can be read";
  if (expected > 0 && seconds < expected * 0.9 - 0.1)
    return fmt::format("it wrote {:.2f} s of audio for {:.2f} s", seconds, expected);
  return std::nullopt;
}

// A part ffmpeg could not convert is left out, as an unreadable one is; one
// it was stopped on (at its limits, by the program closing) or that it could
// not be started for fails the merge, which would otherwise end as a success
// without that part.
[[noreturn]] void partStopped(const std::string& path, const ToolResult& r) {
  const std::string what = "ffmpeg failed on " + stdfs::path(path).filename().string() + ": ";
  throw MergeFailed(what + failureText(r), what + r.error);
}

// A conversion that wrote no audio, or too little for the `inputSeconds` the
// part holds (0: unknown), also fails the merge: ffmpeg does so on a full disk
// and still exits 0. Answers false for a part in which ffmpeg found no audio
// at all, which is left out.
bool checkPart(const std::string& path, const ToolResult& r, double convertedSeconds, double inputSeconds) {
  if (r.writeFailed) partStopped(path, r);
  if (r.output.find("Output file is empty, nothing was encoded") != std::string::npos) return false;
  if (auto why = shortOutput(convertedSeconds, inputSeconds)) {
    const std::string what = "ffmpeg failed on " + stdfs::path(path).filename().string() + ": " + *why;
    throw MergeFailed(what, what);
  }
  return true;
}

// Removes a temporary file when the scope ends, unless released (path
// cleared). Move-only: a copy would remove the file when it goes, while the
// original still names it (a vector growing by copies would lose its files).
struct TempFile {
  stdfs::path path;
  explicit TempFile(stdfs::path p) : path(std::move(p)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& o) noexcept : path(std::exchange(o.path, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path.empty()) fs::removeQuietly(path);
  }
};

struct Part {
  std::string path;
  std::string text;
  std::string type;
  std::string id;
  bool lastCell = false;
  std::string audioFile;  // as the cell names it
  // The file checked when the merge began, and the real path of the audio
  // folder it lies in: each later open must find that file, or one that
  // still lies in that folder (openPart).
  dev_t dev = 0;
  ino_t ino = 0;
  std::string audioReal;
};

struct MergeInput {
  App* app = nullptr;
  std::string fileName;
  FileData doc;
  stdfs::path projectAudio, docDir;
  std::string dirName;      // the document's own audio folder, or the one it gets with this merge
  std::vector<Part> parts;  // done cells with an audio file inside the project's audio folder
  std::string project;      // the project the merge was started for
  // Holds off a rename or deletion of the document while the merge writes into its folder.
  std::unique_ptr<DocumentMerge> running;
};

// Whether the open descriptor's file lies below the real folder `audioReal`.
bool openedUnder(const fs::RegularFile& f, const std::string& audioReal) {
  const auto at = fs::descriptorPath(f.fd());
  return at && !audioReal.empty() && at->string().starts_with(audioReal + "/");
}

// Why a part cannot be merged (a link, not a regular file, over
// kMaxPartBytes, not in the audio folder), or nullopt; notes the file that
// was checked in `p`. Each use of a part checks it again on the descriptor it
// reads (openPart): this first look only leaves out what is refused already.
std::optional<std::string> partRefusal(Part& p) {
  try {
    fs::RegularFile f(p.path, false);
    if (f.size() > kMaxPartBytes) return p.path + " is larger than " + std::to_string(kMaxPartBytes) + " bytes";
    if (!openedUnder(f, p.audioReal)) return p.path + " lies outside the project's audio folder";
    p.dev = f.status().st_dev;
    p.ino = f.status().st_ino;
  } catch (const fs::ReadError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The bytes of a part, or of ffmpeg's conversion of it; nullopt when it
// cannot be read within kMaxPartBytes (`tooLarge` tells a conversion that
// came out longer than any part may be, which leaves the part out).
std::optional<std::string> readPart(const std::string& path, bool* tooLarge = nullptr) {
  try {
    return fs::readRegularFile(path, kMaxPartBytes);
  } catch (const fs::ReadError& e) {
    log::debug("[M4B] leaving out {}", e.what());
    if (tooLarge) *tooLarge = e.kind == fs::ReadError::Kind::TooLarge;
    return std::nullopt;
  }
}

// Hooks for tests run only in a process started for tests.
bool testHooksEnabled() {
  const char* hooks = std::getenv("PELLAPP_TEST_HOOKS");
  return hooks && std::string_view(hooks) == "1";
}

}  // namespace

std::function<void(const std::string&)>& mergePartHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

namespace {

// A part opened for its merge and checked on that descriptor (partRefusal's
// checks); nullptr when it is refused. The part's name is not followed when
// it is a link, and what opened must be the file checked when the merge
// began or one still in the audio folder (a cell spoken again meanwhile): a
// name swapped during a merge that runs for minutes (for a FIFO, a link, or a
// folder on the way linked elsewhere) brings in no other file. The merge
// reads, measures and hands ffmpeg the part through this descriptor only.
std::unique_ptr<fs::RegularFile> openPart(const Part& p) {
  if (const auto& hook = mergePartHook(); hook && testHooksEnabled()) hook(p.path);
  try {
    auto f = std::make_unique<fs::RegularFile>(p.path, false);
    const bool same = f->status().st_dev == p.dev && f->status().st_ino == p.ino;
    if (!same && !openedUnder(*f, p.audioReal)) {
      log::debug("[M4B] leaving out {}: it now lies outside the project's audio folder", p.path);
    } else if (f->size() <= kMaxPartBytes) {
      return f;
    } else {
      log::debug("[M4B] leaving out {}: larger than {} bytes", p.path, kMaxPartBytes);
    }
  } catch (const fs::ReadError& e) {
    log::debug("[M4B] leaving out {}", e.what());
  }
  return nullptr;
}

// The whole part from its checked descriptor; nullopt when it cannot be read.
std::optional<std::string> readOpenPart(fs::RegularFile& f) {
  try {
    return f.readAll(kMaxPartBytes);
  } catch (const fs::ReadError& e) {
    log::debug("[M4B] leaving out {}", e.what());
    return std::nullopt;
  }
}

// The first bytes of an open part (fewer when it is shorter).
std::string headOf(const fs::RegularFile& f, size_t n) {
  std::string head(n, '\0');
  const ssize_t got = ::pread(f.fd(), head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return head;
}

// ffmpeg's reader for a part, by its first bytes: one of the formats cells are
// saved in ("wav", "mp3", "mov" for M4A), nullopt for anything else. ffmpeg
// left to pick by content reads a playlist or a concat script named .wav, and
// with it audio from anywhere on the disk; none of these readers opens another file.
std::optional<std::string> cellAudioDemuxer(std::string_view head) {
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE") return "wav";
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "mov";
  if (audio::looksLikeMp3(head)) return "mp3";
  return std::nullopt;
}

// The seconds of a WAV whose file holds `size` bytes, from its first bytes:
// the length its data chunk states, as ffmpeg reads it (to the end of the
// file for a streaming writer's 0 or 0xFFFFFFFF), within the bytes present; 0
// for other bytes.
double wavSecondsOf(std::string_view head, uint64_t size) {
  auto info = audio::parseWav(head);
  if (!info || info->sampleRate == 0 || info->channels == 0 || info->bitsPerSample < 8) return 0;
  if (size < info->dataOffset) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(head.data()) + info->dataOffset - 4;
  const uint32_t stated = uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
  const uint64_t present = size - info->dataOffset;
  const uint64_t data = stated == 0 || stated == UINT32_MAX ? present : std::min<uint64_t>(stated, present);
  return static_cast<double>(data) / (info->sampleRate * info->channels * (info->bitsPerSample / 8));
}

// The length of a part's audio from its bytes (a WAV's data chunk, MP3
// frames), else from ffmpeg's "Duration" line of the run that read it; 0 when
// neither tells.
double partInputSeconds(std::string_view bytes, const ToolResult& r) {
  double known = wavSecondsOf(bytes, bytes.size());
  if (!(known > 0) && audio::looksLikeMp3(bytes)) known = audio::mp3Seconds(bytes).value_or(0);
  return known > 0 ? known : reportedInputSeconds(r.output);
}

MergeInput loadMergeInput(App& app, const std::string& fileName) {
  checkDocName(fileName);
  MergeInput in;
  in.app = &app;
  in.fileName = fileName;
  {
    std::lock_guard lock(app.mu);
    in.doc = loadFileData(app, fileName);
    in.project = app.projectPath.get();
    in.running = std::make_unique<DocumentMerge>(app, fileName);
    in.projectAudio = audioBasePath(app);
    in.dirName = pickDocumentAudioDirName(app, fileName);
    in.docDir = in.projectAudio / in.dirName;
  }
  const auto& cells = in.doc.cellList();
  auto rootReal = realPath(in.projectAudio.string());
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    if (c.audioFile.empty() || c.status != "done") continue;
    Part p{(in.projectAudio / c.audioFile).string(),
           c.text,
           c.type,
           c.id,
           i + 1 == cells.size(),
           c.audioFile,
           0,
           0,
           rootReal.value_or("")};
    // Audio names come from the cell data file: never follow one out of the project.
    if (!rootReal || !validResourceRel(c.audioFile) || !resolveResourceFileUnderRoot(*rootReal, c.audioFile)) {
      log::debug("[M4B] skipping cell {}: file not found: {}", c.id, p.path);
      continue;
    }
    if (auto why = partRefusal(p)) {
      log::debug("[M4B] skipping cell {}: {}", c.id, *why);
      continue;
    }
    in.parts.push_back(std::move(p));
  }
  return in;
}

// 24 kHz mono 16-bit PCM of a part in a format cells are saved in, decoded by
// ffmpeg from its checked descriptor `f` (whose content is `bytes`); nullopt
// for a part in any other format or that ffmpeg cannot read.
std::optional<std::string> decodeToPCM(const std::string& path, const fs::RegularFile& f, const std::string& bytes) {
  const auto demuxer = cellAudioDemuxer(bytes);
  if (!demuxer) {
    log::debug("[M4B] leaving out {}: not audio in a format cells are saved in", path);
    return std::nullopt;
  }
  TempFile raw{fs::tempPathBeside(path, ".pcm")};
  ToolResult r = runFfmpeg(
      {"-f", *demuxer, "-i", kFfmpegInputFd, "-f", "s16le", "-ac", "1", "-ar", "24000", "-y", raw.path.string()},
      ffmpegTimeLimit(audioSecondsBound(bytes.size())), f.fd());
  if (!r.exited) partStopped(path, r);
  if (!r.ok && !r.writeFailed) return std::nullopt;
  bool tooLarge = false;
  auto pcm = readPart(raw.path.string(), &tooLarge);
  if (tooLarge) return std::nullopt;
  if (!checkPart(path, r, pcm ? static_cast<double>(pcm->size()) / 48000 : 0, partInputSeconds(bytes, r)))
    return std::nullopt;
  return pcm;
}

// The PCM of one part: taken from the WAV data chunk when it already is
// speech PCM, else decoded (a part saved in another format, or a WAV with
// another layout).
std::optional<std::string> partPCM(const Part& p) {
  auto f = openPart(p);
  if (!f) return std::nullopt;
  auto bytes = readOpenPart(*f);
  if (!bytes) return std::nullopt;
  if (auto info = audio::parseWav(*bytes)) {
    if (info->dataSize == 0) return std::nullopt;
    if (info->isSpeechPCM()) return bytes->substr(info->dataOffset, info->dataSize & ~size_t(1));
  }
  return decodeToPCM(p.path, *f, *bytes);
}

// The frame format of a joined MP3: that of the first part already in MP3,
// else the one the page encodes cells in (64 kb/s, 24 kHz, mono). Parts in
// other formats are encoded to it, so that the file has one bit rate and
// players find its true length from its first frame.
audio::Mp3Format mp3JoinFormat(const std::vector<Part>& parts) {
  for (const Part& p : parts) {
    auto part = openPart(p);
    if (!part) continue;
    const std::string head = headOf(*part, 64 * 1024);
    if (head.starts_with("RIFF") || !audio::looksLikeMp3(head)) continue;
    if (auto f = audio::mp3FirstFrameFormat(head)) return *f;
  }
  return {64, audio::kSampleRate, 1};
}

// The part's MP3 frames in the join's format: the file's own frames when they
// all have it, else the part encoded to it.
std::optional<std::string> partMP3(const Part& p, const audio::Mp3Format& format) {
  auto f = openPart(p);
  if (!f) return std::nullopt;
  auto bytes = readOpenPart(*f);
  if (!bytes || bytes->empty()) return std::nullopt;
  if (audio::looksLikeMp3(*bytes) && !audio::parseWav(*bytes) && audio::mp3UniformFormat(*bytes) == format)
    return std::string(audio::stripMp3Tags(*bytes));
  const auto demuxer = cellAudioDemuxer(*bytes);
  if (!demuxer) {
    log::debug("[M4B] leaving out {}: not audio in a format cells are saved in", p.path);
    return std::nullopt;
  }
  TempFile mp3{fs::tempPathBeside(p.path, ".mp3")};
  ToolResult r =
      runFfmpeg({"-f", *demuxer, "-i", kFfmpegInputFd, "-ac", std::to_string(format.channels), "-ar",
                 std::to_string(format.sampleRate), "-c:a", "libmp3lame", "-b:a", std::to_string(format.kbps) + "k",
                 "-write_xing", "0", "-id3v2_version", "0", "-y", mp3.path.string()},
                ffmpegTimeLimit(audioSecondsBound(bytes->size())), f->fd());
  if (!r.exited) partStopped(p.path, r);
  if (!r.ok && !r.writeFailed) return std::nullopt;
  bool tooLarge = false;
  auto out = readPart(mp3.path.string(), &tooLarge);
  if (tooLarge) return std::nullopt;
  if (!checkPart(p.path, r, out ? audio::mp3Seconds(*out).value_or(0) : 0, partInputSeconds(*bytes, r)))
    return std::nullopt;
  return std::string(audio::stripMp3Tags(*out));
}

// The document's audio folder, made when missing; a merge never writes
// through a link out of the project.
void makeDocDir(const MergeInput& in) {
  checkInsideProject(in.projectAudio.parent_path(), in.docDir);
  fs::ensureDir(in.docDir);
}

// Marks the document's folder as its own before the merged file lands in it.
// Another document that took the folder meanwhile fails the merge.
void claimDocDir(const MergeInput& in) {
  std::lock_guard lock(in.app->mu);
  // The folders of another project opened since are not this merge's (a
  // document of the same name there included): nothing is made or marked in
  // them, and the merged file is not written.
  if (in.app->projectPath.get() != in.project)
    throw OpError("the project was closed while " + in.fileName + " was being merged: the merged file is not written");
  if (claimDocumentAudioDir(*in.app, in.fileName, in.dirName) != in.dirName)
    throw OpError("the document's audio folder changed during the merge");
}

// Streams the merge into a temporary file beside the target, then renames it.
// Returns the number of parts merged; `joined` gets their cells.
size_t writeJoined(const MergeInput& in, const std::string& format, const stdfs::path& target,
                   std::vector<MergedCell>& joined) {
  try {
    makeDocDir(in);
  } catch (const OpError&) {
    throw;
  } catch (const std::exception& e) {
    saveFailed(e.what());
  }
  size_t merged = 0;
  try {
    fs::AtomicWriter out(target);
    uint64_t dataBytes = 0;
    const bool wav = format == "wav";
    if (wav) out.write(audio::wavHeader(0));
    const audio::Mp3Format mp3Format = wav ? audio::Mp3Format{} : mp3JoinFormat(in.parts);
    for (const Part& p : in.parts) {
      auto chunk = wav ? partPCM(p) : partMP3(p, mp3Format);
      if (!chunk || chunk->empty()) continue;
      if (wav && !p.lastCell) {
        size_t pause = p.type.rfind("heading", 0) == 0 ? kLongPauseSamples : kShortPauseSamples;
        chunk->append(pause * 2, '\0');
      }
      dataBytes += chunk->size();
      if (wav && dataBytes > kMaxWavData) throw std::runtime_error("merged audio exceeds the 4 GiB limit of WAV files");
      out.write(*chunk);
      joined.push_back({p.id, p.audioFile});
      ++merged;
    }
    if (merged == 0) return 0;
    if (wav) out.writeAt(0, audio::wavHeader(static_cast<uint32_t>(dataBytes)));
    claimDocDir(in);
    out.commit();
  } catch (const MergeFailed&) {
    throw;
  } catch (const OpError&) {
    throw;
  } catch (const std::exception& e) {
    saveFailed(e.what());
  }
  return merged;
}

// Escapes what FFMETADATA treats as syntax.
std::string escapeMetaValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out += '\\';
    if (c == '\r') continue;
    out += c;
  }
  return out;
}

// A WAV file's length from its header and size, both of the one descriptor
// opened (never waiting on a FIFO, nor reading a device or a system file).
double wavSeconds(const std::string& path) {
  try {
    fs::RegularFile f(path);
    return wavSecondsOf(headOf(f, 4096), f.size());
  } catch (const fs::ReadError&) {
    return 0;
  }
}

double mp3FileSeconds(const std::string& path) {
  auto bytes = fs::readRegularFileOrNone(path, kMaxPartBytes);
  return bytes ? audio::mp3Seconds(*bytes).value_or(0) : 0;
}

// The length of a WAV or MP3 file from its header or frames; 0 for other
// files and for bytes that do not parse.
double measuredSeconds(const std::string& path) {
  const auto ext = stdfs::path(path).extension();
  return ext == ".wav" ? wavSeconds(path) : ext == ".mp3" ? mp3FileSeconds(path) : 0;
}

// ffmpeg's reader and writer for parts that all have this extension and are
// copied in their own codec (MP3, M4A); nullopt for others, which are copied
// as PCM (a WAV's PCM is copied as the speech PCM all cells share).
struct CopyFormat {
  const char* demuxer;
  const char* muxer;
  const char* ext;  // of the copy, by which it is measured
};
std::optional<CopyFormat> copyFormatFor(const std::string& ext) {
  const std::string e = utf8::asciiLower(ext);
  if (e == ".mp3") return CopyFormat{"mp3", "mp3", ".mp3"};
  if (e == ".m4a") return CopyFormat{"mov", "ipod", ".m4a"};
  return std::nullopt;
}

// One part of an M4B as the concat demuxer gets it: a copy that ffmpeg made
// from the part's checked descriptor with the reader of its format (in its
// own codec when all parts share one, else as PCM), and the copy's length,
// which its chapter takes. No copy: the part is left out.
struct M4bPiece {
  std::unique_ptr<TempFile> copy;
  double seconds = 0;
};

M4bPiece m4bPiece(const MergeInput& in, const Part& p, const std::optional<CopyFormat>& copyAs) {
  M4bPiece piece;
  auto f = openPart(p);
  if (!f) return piece;
  const std::string head = headOf(*f, 64 * 1024);
  const auto demuxer = cellAudioDemuxer(head);
  // The concat demuxer needs one codec: a copied part that is not what its name says is left out.
  if (!demuxer || (copyAs && *demuxer != copyAs->demuxer)) {
    log::debug("[M4B] leaving out {}: not audio in the format cells are saved in", p.path);
    return piece;
  }
  TempFile out{in.docDir / ("_part" + fs::tempSuffix() + (copyAs ? copyAs->ext : ".wav"))};
  std::vector<std::string> args{"-f", *demuxer, "-i", kFfmpegInputFd, "-map", "0:a:0"};
  if (copyAs) args.insert(args.end(), {"-c:a", "copy", "-f", copyAs->muxer});
  else args.insert(args.end(), {"-ac", "1", "-ar", "24000", "-c:a", "pcm_s16le", "-f", "wav"});
  args.insert(args.end(), {"-y", out.path.string()});
  ToolResult r = runFfmpeg(args, ffmpegTimeLimit(audioSecondsBound(f->size())), f->fd());
  // Only a part ffmpeg read and refused is left out: a run that was stopped
  // (at its limits, by the program closing) or could not start fails the merge.
  if (r.overLimit || r.writeFailed || (!r.ok && r.error.rfind("exit status ", 0) != 0)) m4bFailed(r);
  if (!r.ok || r.output.find("Output file is empty, nothing was encoded") != std::string::npos) {
    log::debug("[M4B] leaving out {}: ffmpeg found no audio in it", p.path);
    return piece;
  }
  const std::string copy = out.path.string();
  const double measured = measuredSeconds(copy);
  const double seconds = measured > 0 ? measured : probeDurationSeconds(copy);
  const double input = wavSecondsOf(head, f->size());
  if (auto why = shortOutput(seconds, input > 0 ? input : reportedInputSeconds(r.output)))
    throw MergeFailed("ffmpeg merge m4b failed: " + stdfs::path(p.path).filename().string() + ": " + *why,
                      "ffmpeg merge m4b failed: " + *why);
  piece.copy = std::make_unique<TempFile>(std::move(out));
  piece.seconds = seconds;
  return piece;
}

// The pieces of all parts, made side by side (each costs one ffmpeg start).
std::vector<M4bPiece> m4bPieces(const MergeInput& in, const std::optional<CopyFormat>& copyAs) {
  std::vector<M4bPiece> pieces(in.parts.size());
  std::atomic<size_t> next{0};
  std::mutex failMu;
  std::exception_ptr failure;
  auto work = [&] {
    for (size_t i; (i = next++) < in.parts.size();) {
      try {
        pieces[i] = m4bPiece(in, in.parts[i], copyAs);
      } catch (...) {
        std::lock_guard l(failMu);
        if (!failure) failure = std::current_exception();
        next = in.parts.size();
      }
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads && t < in.parts.size(); ++t) pool.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
  return pieces;
}

// The seconds of audio an M4B holds: where its audio stream's last packet
// ends, as ffmpeg copies them out (the file's stated duration can run past
// it, on its chapters). 0 when it cannot be read.
double heldAudioSeconds(const std::string& path) {
  ToolResult r =
      runFfmpeg({"-i", path, "-map", "0:a:0", "-c", "copy", "-f", "null", "-"}, ffmpegTimeLimitForFile(path));
  if (r.overLimit) m4bFailed(r);
  const auto at = r.output.rfind("time=");
  return r.ok && at != std::string::npos ? reportedInputSeconds("Duration: " + r.output.substr(at + 5)) : 0;
}

// `joined` gets the cells whose audio the book holds.
std::string mergeM4B(const MergeInput& in, const stdfs::path& target, std::vector<MergedCell>& joined) {
  makeDocDir(in);
  log::debug("[M4B] starting merge for file={}, dir={}", in.doc.fileName, in.docDir.string());
  log::debug("[M4B] found {} chapters with audio", in.parts.size());
  if (in.parts.empty()) throw OpError("no audio to merge");

  // ffmpeg reads only copies it made of the parts, each from its checked
  // descriptor with the reader of its format. The concat demuxer needs one
  // codec: when the parts differ in format (the audio format changed between
  // generations), the copies are PCM.
  const std::string firstExt = stdfs::path(in.parts[0].path).extension().string();
  bool mixed = false;
  for (const Part& p : in.parts) mixed |= stdfs::path(p.path).extension().string() != firstExt;
  const std::vector<M4bPiece> pieces = m4bPieces(in, mixed ? std::nullopt : copyFormatFor(firstExt));

  std::vector<ChapterMeta> chapters;
  int64_t pos = 0;
  std::string list;
  double measured = 0;
  for (size_t i = 0; i < in.parts.size(); ++i) {
    if (!pieces[i].copy) continue;
    measured += pieces[i].seconds;
    const int64_t ms = std::max<int64_t>(1, static_cast<int64_t>(pieces[i].seconds * 1000));
    chapters.push_back({pos, pos + ms, chapterTitle(in.parts[i].text)});
    pos += ms;
    if (!list.empty()) list += "\n";
    list += concatListLine(pieces[i].copy->path.string());
    joined.push_back({in.parts[i].id, in.parts[i].audioFile});
  }
  if (chapters.empty()) throw OpError("no audio to merge");
  const std::string suffix = fs::tempSuffix();
  TempFile listFile{in.docDir / ("_concat_list" + suffix + ".txt")};
  TempFile metaFile{in.docDir / ("_ffmetadata" + suffix + ".txt")};
  fs::writeFileAtomic(listFile.path, list);
  fs::writeFileAtomic(metaFile.path, ffmetadataText(in.dirName, chapters));
  TempFile out{fs::tempPathBeside(target)};
  ToolResult r = runFfmpeg({"-f",
                            "concat",
                            "-safe",
                            "0",
                            "-i",
                            listFile.path.string(),
                            "-f",
                            "ffmetadata",
                            "-i",
                            metaFile.path.string(),
                            "-map_metadata",
                            "1",
                            "-f",
                            "ipod",
                            "-c:a",
                            "aac",
                            "-b:a",
                            "128k",
                            "-y",
                            out.path.string()},
                           ffmpegTimeLimit(static_cast<double>(pos) / 1000));
  if (!r.ok) m4bFailed(r);
  // Without the index ffmpeg writes last, the file cannot be played at all;
  // a file that states more than its audio holds is no result either.
  const double held = heldAudioSeconds(out.path.string()), stated = probeDurationSeconds(out.path.string());
  auto why = shortOutput(held, measured);
  if (!why && stated > held * 1.02 + 0.1) why = fmt::format("it states {:.2f} s over {:.2f} s of audio", stated, held);
  if (why) throw MergeFailed("ffmpeg merge m4b failed: " + *why, "ffmpeg merge m4b failed: " + *why);
  claimDocDir(in);
  if (::rename(out.path.c_str(), target.c_str()) != 0) saveFailed(std::strerror(errno));
  out.path.clear();
  return in.dirName + "/" + target.filename().string();
}

}  // namespace

std::string concatListLine(const std::string& path) {
  std::string out = "file '";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string ffmetadataText(const std::string& title, const std::vector<ChapterMeta>& chapters) {
  std::string out = ";FFMETADATA1\ntitle=" + escapeMetaValue(title);
  for (const auto& c : chapters) {
    out += "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(c.startMs) + "\nEND=" + std::to_string(c.endMs) +
           "\ntitle=" + escapeMetaValue(c.title);
  }
  return out;
}

std::string chapterTitle(const std::string& text) {
  // Count code points; cut after the 40th.
  size_t count = 0, i = 0;
  for (; i < text.size(); ++count) {
    if (count == 40) return text.substr(0, i) + "...";
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return text;
}

double probeDurationSeconds(const std::string& path) {
  ToolResult r = runFfmpeg({"-i", path}, ffmpegTimeLimitForFile(path));
  // A probe ends with an error (no output file); one stopped at a limit says nothing.
  if (r.overLimit)
    throw MergeFailed("ffmpeg failed on " + stdfs::path(path).filename().string() + ": " + r.error,
                      "ffmpeg probe failed: " + r.error);
  auto at = r.output.find("Duration: ");
  if (at == std::string::npos) {
    log::debug("[M4B] getDuration: no Duration found for {}", path);
    return 0;
  }
  std::string rest = r.output.substr(at + 10);
  auto comma = rest.find(',');
  std::string text = (comma == std::string::npos || comma == 0) ? rest : rest.substr(0, comma);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
  std::vector<std::string> parts;
  size_t s = 0;
  for (size_t c; (c = text.find(':', s)) != std::string::npos; s = c + 1) parts.push_back(text.substr(s, c - s));
  parts.push_back(text.substr(s));
  if (parts.size() != 3) {
    log::debug("[M4B] getDuration: bad format '{}' for {}", text, path);
    return 0;
  }
  auto num = [](const std::string& p) {
    try {
      size_t used = 0;
      double v = std::stod(p, &used);
      return used == p.size() ? v : 0.0;
    } catch (...) {
      return 0.0;
    }
  };
  double secs = num(parts[0]) * 3600 + num(parts[1]) * 60 + num(parts[2]);
  log::debug("[M4B] getDuration: {} = {:.3f}s", stdfs::path(path).filename().string(), secs);
  return secs;
}

double runInputSeconds(const std::string& inputPath, const ToolResult& r) {
  const double known = measuredSeconds(inputPath);
  return known > 0 ? known : reportedInputSeconds(r.output);
}

void checkToolOutput(const std::string& path, double expectedSeconds) {
  double secs = measuredSeconds(path);
  std::error_code ec;
  if (!(secs > 0) && stdfs::file_size(path, ec) > 0 && !ec) secs = probeDurationSeconds(path);
  if (auto why = shortOutput(secs, expectedSeconds)) throw std::runtime_error(*why);
}

std::string mergeFileAudio(App& app, const std::string& fileName, const std::string& format) {
  return mergeFileAudioReport(app, fileName, format).path;
}

MergeReport mergeFileAudioReport(App& app, const std::string& fileName, const std::string& format) {
  if (format != "wav" && format != "mp3" && format != "m4b") throw OpError("unsupported audio format: " + format);
  const auto began = std::chrono::steady_clock::now();
  MergeInput in = loadMergeInput(app, fileName);
  const auto& cells = in.doc.cellList();
  trackStartFileTTS(fileName, std::count_if(cells.begin(), cells.end(),
                                            [](const Cell& c) { return !c.audioFile.empty() && c.status == "done"; }));
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  try {
    const stdfs::path target = in.docDir / (in.dirName + "." + format);
    std::string rel;
    int64_t merged = 0;
    std::vector<MergedCell> joined;
    if (format == "m4b") {
      rel = mergeM4B(in, target, joined);
      merged = static_cast<int64_t>(in.parts.size());
    } else {
      merged = static_cast<int64_t>(writeJoined(in, format, target, joined));
      if (merged == 0) throw OpError("no audio to merge");
      rel = in.dirName + "/" + target.filename().string();
    }
    trackFileTTSComplete(fileName, "success", "", 0, elapsed(), merged, 0);
    return {std::move(rel), std::move(joined)};
  } catch (const MergeFailed& e) {
    trackFileTTSComplete(fileName, "failed", e.reason, 0, elapsed(), 0, 0);
    throw;
  } catch (const std::exception& e) {
    trackFileTTSComplete(fileName, "failed", e.what(), 0, elapsed(), 0, 0);
    throw;
  }
}

FullAudioInfo getFullAudioInfo(App& app, const std::string& fileName, const std::string& formatIn) {
  if (fileName.empty() || !validDocName(fileName)) return {};
  const std::string format = formatIn.empty() ? "mp3" : formatIn;
  if (format != "wav" && format != "mp3" && format != "m4b" && format != "m4a") return {};
  // Read without the application mutex (the answer only reads files), as ever.
  checkCallProject(app);
  const std::string dirName = documentAudioDirName(app, fileName);
  // A document without a folder of its own has no merged file (the folder its name gives is another's).
  if (dirName.empty()) return {};
  ResourceResolver r = newResourceResolver(app);
  auto [url, exists] = r.URL("project", dirName + "/" + dirName + "." + format);
  return {url, exists};
}

bool checkAudioFileExists(App& app, const std::string& audioFile, const std::string& format) {
  if (!validResourceRel(audioFile) || (format != "wav" && format != "mp3" && format != "m4a")) return false;
  stdfs::path base;
  {
    std::lock_guard lock(app.mu);
    checkCallProject(app);
    base = audioBasePath(app);
  }
  // The file the merge reads: the cell's own, and only when it is of that format.
  const stdfs::path p = base / audioFile;
  if (utf8::asciiLower(p.extension().string()) != "." + format) return false;
  // An emptied file, or one whose bytes are no audio of a format cells are
  // saved in (damaged), is no audio: the cell is spoken again rather than
  // left out of the merge.
  try {
    fs::RegularFile f(p.string(), false);
    return f.size() > 0 && cellAudioDemuxer(headOf(f, 64 * 1024)).has_value();
  } catch (const fs::ReadError&) {
    return false;
  }
}

bool hasFileAudioDir(App& app, const std::string& fileName) {
  if (!validDocName(fileName)) return false;
  stdfs::path dir;
  {
    std::lock_guard lock(app.mu);
    const std::string name = documentAudioDirName(app, fileName);
    if (name.empty()) return false;
    dir = audioBasePath(app) / name;
  }
  return audioDirHasAudio(dir);
}

void cleanCellAudio(App& app, const std::string& fileName, const std::string& format) {
  if (!validDocName(fileName) || format.empty() || format.find('/') != std::string::npos) return;
  stdfs::path dir, root;
  std::string dirName;
  {
    std::lock_guard lock(app.mu);
    root = app.projectPath.get();
    if (root.empty()) return;
    checkCallProject(app);
    // Only the document's own folder: never the cell files of another document.
    dirName = documentAudioDirName(app, fileName);
    if (dirName.empty()) return;
    dir = audioBasePath(app) / dirName;
  }
  checkInsideProject(root, dir);
  checkInsideAudioFolder(dir);
  const std::string merged = dirName + "." + format;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    if (name == merged || e.path().extension().string() != "." + format) continue;
    fs::removeQuietly(e.path());
  }
}

// Makes the open project's folder that `sub` picks and shows it. A folder that
// a link leads out of the project is neither made nor shown.
static void revealProjectFolder(App& app, const std::function<stdfs::path(const App&)>& sub) {
  stdfs::path root, dir;
  {
    std::lock_guard lock(app.mu);
    if (app.projectPath.empty()) throw OpError("no project open");
    root = app.projectPath.get();
    dir = sub(app);
  }
  checkInsideProject(root, dir);
  try {
    fs::ensureDir(dir);
  } catch (const std::exception&) {
    // The browser is opened all the same: it shows the user why the folder is not there.
  }
  dialogs().showFolder(dir.string());
}

void openAudioFolder(App& app, const std::string& fileName) {
  checkDocName(fileName);
  revealProjectFolder(app, [&](const App& a) { return audioBasePath(a) / pickDocumentAudioDirName(a, fileName); });
}

void openAudioBaseFolder(App& app) {
  revealProjectFolder(app, [](const App& a) { return audioBasePath(a); });
}

void bindAudioMerge(Bindings& b) {
  // Two arguments answer the merged file's path; a third, true, answers it
  // with the cells the merge joined: {"path", "joined": [{"id", "audioFile"}]}.
  b.addRaw("MergeFileAudio", [](App& app, const json& args) -> json {
    const std::string op = "MergeFileAudio";
    if (!args.is_array() || (args.size() != 2 && args.size() != 3)) throw OpError(op + ": expected 2 or 3 argument(s)");
    const auto fileName = detail::decodeArg<std::string>(args[0], 0, op);
    const auto format = detail::decodeArg<std::string>(args[1], 1, op);
    if (args.size() == 2 || !detail::decodeArg<bool>(args[2], 2, op)) return mergeFileAudio(app, fileName, format);
    MergeReport r = mergeFileAudioReport(app, fileName, format);
    json joined = json::array();
    for (const MergedCell& c : r.joined) joined.push_back(json{{"id", c.id}, {"audioFile", c.audioFile}});
    return json{{"path", r.path}, {"joined", std::move(joined)}};
  });
  b.add("GetFullAudioInfo", [](App& app, std::string fileName, std::string format) {
    FullAudioInfo i = getFullAudioInfo(app, fileName, format);
    json j;
    j["url"] = i.url;
    j["exists"] = i.exists;
    return j;
  });
  b.add("CheckAudioFileExists", [](App& app, std::string audioFile, std::string format) {
    return checkAudioFileExists(app, audioFile, format);
  });
  b.add("HasFileAudioDir", [](App& app, std::string fileName) { return hasFileAudioDir(app, fileName); });
  b.add("CleanCellAudio",
        [](App& app, std::string fileName, std::string format) { cleanCellAudio(app, fileName, format); });
  b.add("OpenAudioFolder", [](App& app, std::string fileName) { openAudioFolder(app, fileName); });
  b.add("OpenAudioBaseFolder", [](App& app) { openAudioBaseFolder(app); });
}

}  // namespace pell
