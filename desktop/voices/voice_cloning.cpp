// Voice cloning: recordings, verification, the clone request with its
// streamed progress, and the cloned voices' folders and catalogue rows.
#include "voices/voice_cloning.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <variant>

#include "base/base64.h"
#include "base/file_digest.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/endpoint.h"
#include "core/server_locations.h"
#include "voices/catalog_db.h"
#include "voices/clone_stream.h"
#include "voices/designed_voices.h"
#include "voices/recording_verification.h"
#include "voices/verification_text.h"

namespace pell {
namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// An answer counts as failed when error or errorCode is non-empty (see to_json), so every failure
// built here sets both.
CloneAnswer fail(std::string error, std::string code) {
  CloneAnswer a;
  a.error = std::move(error);
  a.errorCode = std::move(code);
  return a;
}

CloneAnswer ok(std::string data) {
  CloneAnswer a;
  a.data = std::move(data);
  return a;
}

// Gives the text as a JSON string literal, quotes and escapes included, for error messages;
// invalid UTF-8 is replaced instead of throwing.
std::string goQuoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A name that becomes one folder: no separators, not hidden, not "." or "..".
bool folderNameOk(const std::string& name) {
  // The string is built with length 3 so the NUL is among the rejected characters; a plain literal
  // would end before it. A leading dot rules out ".", ".." and hidden names, and the length must
  // be 1 to 200 bytes.
  return !name.empty() && name.size() <= 200 && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
         name[0] != '.';
}

// The server's candidate id is pasted into URL paths "/tmp/<id>/..." and into folder names, so
// only 1 to 128 ASCII letters, digits, '_' and '-' pass. The unsigned char cast keeps isalnum
// defined for bytes above 127.
bool candidateIdOk(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

std::string escaped(const std::string& v) {
  // Percent-encodes a query value; an empty string comes back when curl cannot encode it.
  char* e = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
  if (!e) return {};
  std::string out(e);
  curl_free(e);
  return out;
}

struct CloneInput {
  std::string wavPath;
  std::string refText;
  std::string previewText;
  std::string serverLang;
  std::string name;
};

// Asks the speech server to clone the recording for one engine; answers the
// candidate id, or the failure answer.
std::variant<std::string, CloneAnswer> cloneFromWav(App& app, const CloneInput& in, const std::string& engine) {
  json body = json{{"wav_path", in.wavPath},    {"ref_text", in.refText}, {"preview_text", in.previewText},
                   {"language", in.serverLang}, {"name", in.name},        {"engine", engine}};
  http::Request q = speechServer(app).request("POST", "/voice/clone-from-wav");
  q.headers.push_back("Content-Type: application/json");
  q.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  CloneStreamReader reader;
  // Progress parsed from the stream is relayed to the page tagged with its engine, so a
  // both-engine clone can tell the two halves apart.
  reader.onProgress = [&](const json& pct) { app.emit("clone:progress", json{{"engine", engine}, {"pct", pct}}); };
  std::string errorBody;
  bool announced = false;
  // A non-200 body is kept as error text, and the transfer stops once that text reaches 1 MiB (1
  // << 20). On 200, the first piece announces 0% and every piece goes to the stream reader;
  // returning false after the reader has stopped ends the transfer.
  q.onBody = [&](long status, std::string_view piece) {
    if (status != 200) {
      errorBody.append(piece);
      return errorBody.size() < (1u << 20);
    }
    if (!announced) {
      announced = true;
      app.emit("clone:progress", json{{"engine", engine}, {"pct", 0}});
    }
    reader.take(piece);
    return !reader.stopped;
  };
  http::Response r = http::perform(q);
  // Any received status other than 200 is a server failure carrying the collected body; a status
  // of 0 goes on to the transport check.
  if (r.status != 200 && r.status > 0)
    return fail(fmt::format("clone failed (status {}): {}", r.status, errorBody), "ERR_CLONE_SERVER");
  // When the reader had stopped, onBody ended the transfer itself, so a failed transfer is not
  // reported in that case.
  if (!r.ok && !reader.stopped) return fail("clone request failed: " + r.error, "ERR_CLONE_SERVER");
  // The page gets its 0% event even when no body piece arrived.
  if (!announced) app.emit("clone:progress", json{{"engine", engine}, {"pct", 0}});
  // finish runs before serverError and tmpId are looked at.
  reader.finish();
  if (reader.serverError) return fail("clone failed: " + *reader.serverError, "ERR_CLONE_SERVER");
  if (reader.tmpId.empty()) return fail("empty tmp_id from clone response", "ERR_CLONE_INTERNAL");
  // The id is checked here because it is later pasted into server paths and folder names.
  if (!candidateIdOk(reader.tmpId)) return fail("invalid tmp_id from clone response", "ERR_CLONE_INTERNAL");
  log::debug("[ExecuteClone] clone succeeded, engine={} tmp_id={} duration={:.2f}s", engine, reader.tmpId,
             reader.duration);
  return reader.tmpId;
}

// start times the whole clone for the log lines; key is the catalogue key and tmpId the server's
// candidate.
struct SaveInput {
  Clock::time_point start;
  std::string key;
  std::string tmpId;
  std::string name;
  std::string lang;
  std::string cover;
  std::string previewText;
};

void dropCandidate(App& app, const std::string& tmpId) {
  // Without a trusted server nothing is sent, and the candidate is left to expire.
  const auto server = trustedSpeechServer(app);
  if (!server) return;  // candidates expire anyway
  http::Request q = server->request("DELETE", "/tmp/" + tmpId);
  q.timeout = std::chrono::seconds(30);
  http::perform(q);  // the outcome does not matter: candidates expire anyway
}

std::string voiceFileTarget(const SaveInput& s) {
  // key and lang are escaped, while tmpId has already passed candidateIdOk. For example, tmpId
  // "ab12", key "clone_ab12" and lang "en" give
  // "/tmp/ab12/qvz?voice_key=clone_ab12&lang=en&voice_type=clone".
  return "/tmp/" + s.tmpId + "/qvz?voice_key=" + escaped(s.key) + "&lang=" + escaped(s.lang) + "&voice_type=clone";
}

// Writes the catalogue row. failLine takes the error and the seconds, okLine the key, name and
// seconds. On a catalogue error the folder is removed, so callers pass an empty path for a folder
// they must keep.
CloneAnswer insertRow(App& app, const SaveInput& s, const stdfs::path& folder, const stdfs::path& qvz,
                      const stdfs::path& wav, const std::string& cover, const std::string& engine,
                      const std::string& name, const char* failLine, const char* okLine) {
  DesignedVoiceRecord rec;
  rec.voiceType = "clone";
  rec.key = s.key;
  rec.name = name;
  rec.lang = s.lang;
  rec.langDisplayText = cloneLanguageDisplay(s.lang);
  rec.defaultVoice = qvz.string();
  rec.preview = wav.string();
  rec.prompt = s.previewText;
  rec.cover = cover;
  rec.engine = engine;
  // The clone answers its failures as a result the page shows with a code,
  // so the catalogue's failure becomes that answer here.
  try {
    saveDesignedVoice(rec);
  } catch (const DbError& e) {
    std::error_code ec;
    stdfs::remove_all(folder, ec);
    log::debug(fmt::runtime(failLine), e.what(), secondsSince(s.start));
    return fail(std::string("failed to save clone voice: ") + e.what(), "ERR_CLONE_SAVE");
  }
  log::debug(fmt::runtime(okLine), s.key, name, secondsSince(s.start));
  // voices:updated is sent only after the row is stored.
  app.emit("voices:updated", nullptr);
  return ok(s.key);
}

CloneAnswer saveQwen3CloneVoice(App& app, const SaveInput& s) {
  // The folder is named after the voice, or "clone_<tmpId>" when there is no name. A taken name,
  // even a dangling link (symlink_status), gets _1, _2 and so on: an existing "Alice" gives
  // "Alice_1". The row's name stays the unsuffixed base.
  const std::string base = s.name.empty() ? "clone_" + s.tmpId : s.name;
  stdfs::path folder = cloneVoicesDir() / base;
  std::error_code ec;
  for (int i = 1; stdfs::exists(stdfs::symlink_status(folder, ec)); ++i)
    folder = cloneVoicesDir() / fmt::format("{}_{}", base, i);
  const stdfs::path qvz = folder / "voice.qvz", wav = folder / "voice.wav";
  try {
    fs::ensureDir(folder);
    downloadToFile(speechServer(app), voiceFileTarget(s), qvz);
  } catch (const std::exception& e) {
    // The folder was chosen as not existing, so removing it on failure deletes only what this call
    // made.
    stdfs::remove_all(folder, ec);
    return fail(std::string("failed to download voice qvz: ") + e.what(), "ERR_CLONE_DOWNLOAD");
  }
  try {
    downloadToFile(speechServer(app), "/tmp/" + s.tmpId + "/wav", wav);
  } catch (const std::exception& e) {
    stdfs::remove_all(folder, ec);
    return fail(std::string("failed to download voice wav: ") + e.what(), "ERR_CLONE_DOWNLOAD");
  }
  // The candidate is dropped only after both files are on disk.
  dropCandidate(app, s.tmpId);
  const std::string cover = saveCoverFile(folder, s.cover);
  return insertRow(app, s, folder, qvz, wav, cover, "qwen3", base, "[ExecuteClone] save to DB failed: {} ({:.1f}s)",
                   "[ExecuteClone] success! key={} name={} ({:.1f}s)");
}

CloneAnswer saveOstrelCloneVoice(App& app, const SaveInput& s) {
  // Precondition: key begins with "ostrel:". "ostrel:clone_ab12" gives bare "clone_ab12", which
  // names the folder and both files.
  const std::string bare = s.key.substr(std::string("ostrel:").size());
  log::debug("[SaveOstrelCloneVoice] tmpID={} name={} lang={}", s.tmpId, s.name, s.lang);
  const stdfs::path folder = ostrelUserVoicesDir("clone") / s.lang / bare;
  std::error_code ec;
  // A folder that existed beforehand is never deleted on failure; only a folder created here is.
  const bool existed = stdfs::exists(folder, ec);
  const stdfs::path qvz = folder / (bare + ".qvz"), wav = folder / (bare + ".wav");
  auto removeFolder = [&] {
    if (!existed) stdfs::remove_all(folder, ec);
  };
  try {
    fs::ensureDir(folder);
    downloadToFile(speechServer(app), voiceFileTarget(s), qvz);
  } catch (const std::exception& e) {
    removeFolder();
    return fail(std::string("failed to download voice qvz: ") + e.what(), "ERR_CLONE_DOWNLOAD");
  }
  try {
    downloadToFile(speechServer(app), "/tmp/" + s.tmpId + "/wav", wav);
  } catch (const std::exception& e) {
    removeFolder();
    return fail(std::string("failed to download voice wav: ") + e.what(), "ERR_CLONE_DOWNLOAD");
  }
  dropCandidate(app, s.tmpId);
  const std::string cover = saveCoverFile(folder, s.cover);
  // The row's name falls back to bare when the page gave none.
  return insertRow(app, s, existed ? stdfs::path() : folder, qvz, wav, cover, "ostrel", s.name.empty() ? bare : s.name,
                   "[SaveOstrelCloneVoice] save to DB failed: {} ({:.1f}s)",
                   "[SaveOstrelCloneVoice] success! key={} name={} ({:.1f}s)");
}

void removeRecording(const std::string& path) {
  std::error_code ec;
  stdfs::remove(path, ec);  // a failure to delete is of no consequence: start-up clears the folder
}

}  // namespace

stdfs::path cloneTmpDir() { return paths::appDataPath() / "tmp" / "clone"; }
stdfs::path cloneVoicesDir() { return paths::appDataPath() / "voices" / "clone"; }

void to_json(json& j, const CloneAnswer& a) {
  // Failure wins over data; partial and partialReason appear only for a both-engine clone whose
  // Ostrel half failed.
  if (!a.errorCode.empty() || !a.error.empty()) {
    j = json{{"error", a.error}, {"errorCode", a.errorCode}};
    return;
  }
  j = json{{"data", a.data}};
  if (!a.partial.empty()) {
    j["partial"] = a.partial;
    j["partialReason"] = a.partialReason;
  }
}

std::string cloneLanguageDisplay(const std::string& lang) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"da", "Dansk"},      {"de", "Deutsch"},          {"en", "English"},   {"es", "Español"}, {"fr", "Français"},
      {"hi", "हिन्दी"},      {"id", "Bahasa Indonesia"}, {"it", "Italiano"},  {"ja", "日本語"},  {"ko", "한국어"},
      {"nl", "Nederlands"}, {"pl", "Polski"},           {"pt", "Português"}, {"ru", "Русский"}, {"sv", "Svenska"},
      {"th", "ไทย"},        {"tr", "Türkçe"},           {"zh", "中文"},
  };
  // Codes are matched exactly; any code not in the table, "zh-Hant" for one, is returned
  // unchanged.
  for (auto& [code, name] : kNames)
    if (lang == code) return name;
  return lang;
}

CloneAnswer saveCloneRecording(const std::string& base64Wav) {
  // Checks run in order: empty input, Base64 decoding, then the write.
  if (base64Wav.empty()) return fail("empty audio data", "ERR_CLONE_EMPTY_AUDIO");
  std::string bytes;
  try {
    bytes = base64::decode(base64Wav);
  } catch (const std::invalid_argument& e) {
    return fail(std::string("failed to decode audio base64: ") + e.what(), "ERR_CLONE_INTERNAL");
  }
  const stdfs::path dir = cloneTmpDir();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The file is named after the wall clock's milliseconds; a clash gets a counter, as in
  // clone_rec_<ms>_1.wav.
  stdfs::path file = dir / fmt::format("clone_rec_{}.wav", ms);
  std::error_code ec;
  for (int i = 1; stdfs::exists(stdfs::symlink_status(file, ec)); ++i)
    file = dir / fmt::format("clone_rec_{}_{}.wav", ms, i);
  try {
    fs::ensureDir(dir);
    // The file is written atomically with mode 0644, and the folder is made first if missing.
    fs::writeFileAtomic(file, bytes, 0644);
  } catch (const std::exception& e) {
    return fail(std::string("failed to write wav: ") + e.what(), "ERR_CLONE_INTERNAL");
  }
  log::debug("[SaveCloneRecording] saved WAV: {} ({} bytes)", file.string(), bytes.size());
  return ok(file.string());
}

CloneAnswer executeClone(App& app, const CloneRequest& req) {
  const Clock::time_point start = Clock::now();
  // Checks run cheapest first: the engine, the path, the file's presence, then name and lang,
  // which become folder names.
  if (req.engine != "qwen3" && req.engine != "ostrel" && req.engine != "both")
    return fail(
        fmt::format("invalid clone engine: {} (must be \"qwen3\", \"ostrel\" or \"both\")", goQuoted(req.engine)),
        "ERR_CLONE_ENGINE");
  if (req.wavPath.empty()) return fail("empty WAV path", "ERR_CLONE_EMPTY_PATH");
  struct stat st;
  // stat only tests that the path exists.
  if (::stat(req.wavPath.c_str(), &st) != 0) return fail("WAV file not found: " + req.wavPath, "ERR_CLONE_WAV_MISSING");
  if (!req.name.empty() && !folderNameOk(req.name))
    return fail("invalid voice name: " + goQuoted(req.name), "ERR_CLONE_SAVE");
  if (!req.lang.empty() && !folderNameOk(req.lang))
    return fail("invalid language: " + goQuoted(req.lang), "ERR_CLONE_SAVE");

  // Only the recording that passed verification, unchanged and once, is
  // cloned; it lies in the recordings folder.
  std::string wav;
  std::string hash;
  try {
    wav = savedRecordingPath(cloneTmpDir(), req.wavPath);
    hash = digest::fileSha256(wav);
  } catch (const std::exception& e) {
    return fail(std::string("failed to verify WAV integrity: ") + e.what(), "ERR_CLONE_INTEGRITY");
  }
  // Short-circuit order matters here: consume is reached only with a non-empty hash equal to the
  // file's current digest, so a mismatch leaves the verification entry unused.
  if (req.wavHash.empty() || hash != req.wavHash || !verifiedRecordings().consume(wav, req.wavHash))
    return fail("recording integrity check failed — file was modified after verification", "ERR_CLONE_INTEGRITY");

  // The server gets "zh" for "zh-Hant" and for no language; other codes go as given. runEngine
  // sets the preview text per engine.
  CloneInput in{wav, req.refText, "", req.lang == "zh-Hant" || req.lang.empty() ? "zh" : req.lang, req.name};
  std::map<std::string, std::string> previews;
  // The JSON is parsed without exceptions: invalid JSON or a non-object gives no previews, and
  // non-string values are skipped. An engine without an entry gets "" from previews[engine].
  if (auto p = json::parse(req.previewTexts, nullptr, false); p.is_object())
    for (auto& [k, v] : p.items())
      if (v.is_string()) previews[k] = v.get<std::string>();
  auto runEngine = [&](const std::string& engine) {
    in.previewText = previews[engine];
    return cloneFromWav(app, in, engine);
  };
  auto saveInput = [&](const std::string& key, const std::string& tmpId, const std::string& engine) {
    return SaveInput{start, key, tmpId, req.name, req.lang, req.cover, previews[engine]};
  };

  // With one engine, the key is "clone_<id>" or "ostrel:clone_<id>", and the recording is deleted
  // only when the save succeeded.
  if (req.engine != "both") {
    auto made = runEngine(req.engine);
    if (auto* f = std::get_if<CloneAnswer>(&made)) return *f;
    const std::string& id = std::get<std::string>(made);
    CloneAnswer a = req.engine == "qwen3" ? saveQwen3CloneVoice(app, saveInput("clone_" + id, id, "qwen3"))
                                          : saveOstrelCloneVoice(app, saveInput("ostrel:clone_" + id, id, "ostrel"));
    if (a.errorCode.empty()) removeRecording(wav);
    return a;
  }

  // Qwen3 runs first; its failure, whether at cloning or at saving, is the whole answer, and
  // Ostrel is not tried.
  auto qwen = runEngine("qwen3");
  if (auto* f = std::get_if<CloneAnswer>(&qwen)) return *f;
  // The Ostrel key reuses this Qwen3 key: Qwen3 id "ab12" gives "clone_ab12" and
  // "ostrel:clone_ab12", whatever Ostrel's own candidate id is.
  const std::string qwenKey = "clone_" + std::get<std::string>(qwen);
  CloneAnswer saved = saveQwen3CloneVoice(app, saveInput(qwenKey, std::get<std::string>(qwen), "qwen3"));
  if (!saved.errorCode.empty()) return saved;

  // Builds a success answer with the Qwen3 key that names Ostrel as the missing half and gives its
  // error code.
  auto partial = [&](const std::string& reason) {
    CloneAnswer a = ok(qwenKey);
    a.partial = "ostrel";
    a.partialReason = reason;
    return a;
  };
  auto ostrel = runEngine("ostrel");
  if (auto* f = std::get_if<CloneAnswer>(&ostrel)) {
    // The Qwen3 voice is saved, so the recording is no longer needed whatever happens with Ostrel.
    removeRecording(wav);
    log::debug("[ExecuteBothEngineClone] ostrel clone failed, qwen3 voice kept: key={} err={}", qwenKey, f->error);
    return partial(f->errorCode);
  }
  CloneAnswer second =
      saveOstrelCloneVoice(app, saveInput("ostrel:" + qwenKey, std::get<std::string>(ostrel), "ostrel"));
  removeRecording(wav);
  if (!second.errorCode.empty()) {
    log::debug("[ExecuteBothEngineClone] ostrel save failed, qwen3 voice kept: key={} err={}", qwenKey, second.error);
    return partial(second.errorCode);
  }
  log::debug("[ExecuteBothEngineClone] success! key={}", qwenKey);
  return ok(qwenKey);
}

void bindVoiceCloning(Bindings& b) {
  // Each generated text restarts the shared verification window.
  b.add("GenerateVerificationText", [](App&, std::string lang) { return makeVerificationText(lang); });
  b.add("SaveCloneRecording", [](App&, std::string audio) { return saveCloneRecording(audio); });
  b.add("VerifyCloneRecording", [](App&, std::string wavPath, std::string text, std::string code, std::string lang) {
    // The recogniser's places are gathered on each call; asrRoot is the installed qwen3-asr folder
    // that holds encoder.int8.onnx.
    RecogniserPlaces places;
    places.executable = paths::executablePath();
    places.serverDir = ttsServerDir();
    places.appData = paths::appDataPath();
    places.asrRoot = findInstalledSupportDir("qwen3-asr", "encoder.int8.onnx");
    VerifyContext ctx{verificationWindow(), places, cloneTmpDir(), verifiedRecordings()};
    return verifyCloneRecording({wavPath, text, code, lang}, ctx);
  });
  b.add("ExecuteClone", [](App& app, std::string wavPath, std::string name, std::string lang, std::string refText,
                           std::string cover, std::string wavHash, std::string previewTexts, std::string engine) {
    return executeClone(app, {wavPath, name, lang, refText, cover, wavHash, previewTexts, engine});
  });
  b.add("LogCloneAudit", [](App&) {});
}

}  // namespace pell
