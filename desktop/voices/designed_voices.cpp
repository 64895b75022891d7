// Designed voices: save from a speech-server candidate, delete, rename and
// new covers.
#include "voices/designed_voices.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/endpoint.h"
#include "core/telemetry.h"
#include "voices/catalog_db.h"

namespace pell {
namespace stdfs = std::filesystem;

namespace {

// Downloads of a candidate are small; a stalled server must not hold the page forever.
constexpr std::chrono::minutes kDownloadLimit{10};
// A candidate's audio or voice file: far beyond a preview's length.
constexpr size_t kMaxCandidateFile = 64u << 20;

bool isUserKind(const std::string& type) { return type == "design" || type == "custom" || type == "clone"; }

// A folder name taken from the page: no separators, no NUL, not hidden, not "." or "..".
void checkFolderName(const std::string& name, const char* what) {
  if (name.empty() || name.size() > 200 || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
      name[0] == '.')
    throw OpError(fmt::format("invalid {}: {:?}", what, name));
}

std::string queryValue(const std::string& v) {
  char* e = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
  if (!e) throw OpError("cannot encode a request value");
  std::string out(e);
  curl_free(e);
  return out;
}

// The voices folders a user voice may live in, each with the number of
// folder levels a voice folder lies below it.
std::vector<std::pair<stdfs::path, int>> voiceRoots() {
  const stdfs::path v = paths::appDataPath() / "voices";
  return {{v / "design", 1}, {v / "clone", 1}, {v / "ostrel", 3}};
}

// The voice folder holding `file` when it lies inside a voices folder at its
// own depth (so a bad stored path never names a shared folder); else empty.
stdfs::path ownVoiceFolder(const std::string& file) {
  if (file.empty() || paths::appDataPath().empty()) return {};
  std::error_code ec;
  const stdfs::path folder = stdfs::weakly_canonical(stdfs::path(file).parent_path(), ec);
  if (ec || folder.empty()) return {};
  for (const auto& [root, depth] : voiceRoots()) {
    const stdfs::path r = stdfs::weakly_canonical(root, ec);
    if (ec || !fs::isInside(r, folder)) continue;
    const stdfs::path rel = folder.lexically_relative(r);
    int levels = 0;
    for (const auto& part : rel) {
      if (part == "." || part == ".." || part.empty()) return {};
      ++levels;
    }
    if (levels >= depth) return folder;
  }
  return {};
}

// "png", "webp" or "jpg" by the media type part of an image data URL.
std::string coverExtension(const std::string& head) {
  if (head.find("png") != std::string::npos) return ".png";
  if (head.find("webp") != std::string::npos) return ".webp";
  return ".jpg";
}

// The file a voice's new cover image is written to: its current cover file
// when it has one, else cover.jpg beside its voice file. The image's own type
// never renames it, so every later update writes over the same file. Only a
// cover file of this program's naming in the voice's own folder is reused: a
// stored cover text naming anything else (another file, the voice file
// itself) is never written over.
stdfs::path newCoverTarget(const Voice& v) {
  const std::string& anchor = !v.defaultVoice.empty() ? v.defaultVoice : v.preview;
  if (anchor.empty()) throw OpError("cannot determine voice directory for new cover");
  const stdfs::path folder = ownVoiceFolder(anchor);
  if (folder.empty()) throw OpError("the voice's folder lies outside the voices folders");
  const stdfs::path current(v.cover);
  const stdfs::path file = current.filename();
  if (file == "cover.jpg" || file == "cover.png" || file == "cover.webp") {
    std::error_code ec;
    if (stdfs::weakly_canonical(current.parent_path(), ec) == folder && !ec) return folder / file;
  }
  return folder / "cover.jpg";
}

struct Saved {
  std::string key;
  stdfs::path folder;
  stdfs::path voiceFile;
  stdfs::path audio;
  bool madeFolder = false;
};

void discard(const Saved& s) {
  std::error_code ec;
  if (s.madeFolder) {
    stdfs::remove_all(s.folder, ec);
  } else {
    stdfs::remove(s.voiceFile, ec);
    stdfs::remove(s.audio, ec);
  }
}

}  // namespace

stdfs::path designVoicesDir() { return paths::appDataPath() / "voices" / "design"; }

stdfs::path ostrelUserVoicesDir(const std::string& voiceType) {
  return paths::appDataPath() / "voices" / "ostrel" / voiceType;
}

std::string saveCoverFile(const stdfs::path& dir, const std::string& cover) {
  if (cover.rfind("data:image/", 0) != 0) return cover;
  const size_t comma = cover.find(',');
  if (comma == std::string::npos) return cover;
  const stdfs::path target = dir / ("cover" + coverExtension(cover.substr(0, comma)));
  try {
    fs::writeFileAtomic(target, base64::decode(std::string_view(cover).substr(comma + 1)), 0644);
  } catch (const std::exception&) {
    return cover;  // the voice is kept with the cover as given: a cover is never worth failing the save
  }
  return target.string();
}

void downloadToFile(const SpeechServer& server, const std::string& target, const stdfs::path& path) {
  http::Request req = server.request("GET", target);
  req.timeout = kDownloadLimit;
  req.maxBody = kMaxCandidateFile;
  http::Response res = http::perform(req);
  if (!res.ok) throw OpError(res.error);
  if (res.status != 200) throw OpError(fmt::format("HTTP {}: {}", res.status, http::excerpt(res.body)));
  fs::writeFileAtomic(path, res.body, 0644);
}

void saveDesignedVoice(App& app, const DesignedVoiceRequest& r) {
  if (r.engine != "qwen3" && r.engine != "ostrel")
    throw OpError(fmt::format("invalid design engine: {:?} (must be \"qwen3\" or \"ostrel\")", r.engine));
  if (r.voiceType != "design" && r.voiceType != "custom")
    throw OpError(fmt::format("invalid voice type: {:?} (must be \"design\" or \"custom\")", r.voiceType));
  static const RE2 kId("[A-Za-z0-9_-]{1,64}");
  static const RE2 kLang("[A-Za-z0-9_-]{0,35}");
  if (!RE2::FullMatch(r.tmpId, kId)) throw OpError(fmt::format("invalid candidate id: {:?}", r.tmpId));
  if (!RE2::FullMatch(r.lang, kLang)) throw OpError(fmt::format("invalid language: {:?}", r.lang));
  if (paths::appDataPath().empty()) throw OpError("no application data folder");
  const bool ostrel = r.engine == "ostrel";

  Saved s;
  const std::string key0 = r.voiceType + "_" + r.tmpId;
  s.key = ostrel ? "ostrel:" + key0 : key0;
  if (ostrel)
    log::debug("[SaveOstrelDesignedVoice] tmpID={} name={} lang={} tags={}", r.tmpId, r.name, r.lang,
               json(r.tags).dump());
  else
    log::debug(
        "[SaveDesignedVoice] voiceType={} tmpID={} name={} lang={} prompt_len={} cover_len={} cover_first10={:?}",
        r.voiceType, r.tmpId, r.name, r.lang, r.prompt.size(), r.cover.size(), r.cover.substr(0, 10));
  if (getVoiceByKey(s.key)) throw OpError("voice already saved: " + s.key);

  std::error_code ec;
  if (ostrel) {
    if (r.lang.empty()) throw OpError("invalid language: \"\"");
    s.folder = ostrelUserVoicesDir(r.voiceType) / r.lang / key0;
    s.madeFolder = !stdfs::exists(s.folder, ec);
    s.voiceFile = s.folder / (key0 + ".qvz");
    s.audio = s.folder / (key0 + ".wav");
  } else {
    const std::string base = r.name.empty() ? r.tmpId : r.name;
    checkFolderName(base, "voice name");
    s.folder = designVoicesDir() / base;
    for (int n = 1; stdfs::exists(s.folder, ec) || stdfs::is_symlink(s.folder, ec); ++n)
      s.folder = designVoicesDir() / fmt::format("{}_{}", base, n);
    s.madeFolder = true;
    s.voiceFile = s.folder / "voice.qvz";
    s.audio = s.folder / "voice.wav";
  }
  fs::ensureDir(s.folder);
  if (!fs::isInside(ostrel ? ostrelUserVoicesDir(r.voiceType) : designVoicesDir(), s.folder)) {
    throw OpError("voice folder lies outside the voices folder");
  }

  const SpeechServer speech = speechServer(app);
  const std::string cover = saveCoverFile(s.folder, r.cover);
  try {
    downloadToFile(speech,
                   fmt::format("/tmp/{}/qvz?voice_key={}&lang={}&voice_type={}", r.tmpId, queryValue(s.key),
                               queryValue(r.lang), queryValue(r.voiceType)),
                   s.voiceFile);
  } catch (const std::exception& e) {
    discard(s);
    trackSaveVoiceDesign(r.voiceType, "failed", "download qvz failed");
    throw OpError(std::string("failed to download voice qvz: ") + e.what());
  }
  try {
    downloadToFile(speech, "/tmp/" + r.tmpId + "/wav", s.audio);
  } catch (const std::exception& e) {
    discard(s);
    trackSaveVoiceDesign(r.voiceType, "failed", "download wav failed");
    throw OpError(std::string("failed to download voice wav: ") + e.what());
  }

  DesignedVoiceRecord row{r.voiceType,
                          s.key,
                          r.name,
                          r.lang,
                          r.langDisplayText,
                          s.voiceFile.string(),
                          "",
                          s.audio.string(),
                          r.prompt,
                          cover,
                          r.engine,
                          ostrel ? r.tags : std::vector<std::string>{}};
  // The row goes in before the candidate is dropped: a failed insert leaves
  // the candidate on the server for another attempt.
  try {
    pell::saveDesignedVoice(row);
  } catch (const DbError& e) {
    discard(s);
    trackSaveVoiceDesign(r.voiceType, "failed", e.what());
    throw;
  }
  trackSaveVoiceDesign(r.voiceType, "success", "");
  http::Request del = speech.request("DELETE", "/tmp/" + r.tmpId);
  del.timeout = std::chrono::seconds(30);
  http::perform(del);
}

void deleteDesignedVoice(App& app, const std::string& key) {
  auto found = getVoiceByKey(key);
  if (!found) throw OpError("voice not found: " + key);
  const Voice& v = *found;
  if (!isUserKind(v.type)) throw OpError("cannot delete system voice");
  const std::string file = v.voice.empty() ? v.defaultVoice : v.voice;
  const stdfs::path folder = ownVoiceFolder(file);
  if (!folder.empty()) {
    std::error_code ec;
    stdfs::remove_all(folder, ec);
    if (ec) log::always("[DeleteDesignedVoice] cannot remove {}: {}", folder.string(), ec.message());
  } else if (!file.empty()) {
    log::always("[DeleteDesignedVoice] {} keeps its files: they lie outside the voices folders", key);
  }
  deleteDesignedVoiceFromDB(key);
  app.emit("voices:updated", nullptr);
}

void updateDesignedVoice(App& app, const std::string& key, const std::string& name, const std::string& cover) {
  auto found = getVoiceByKey(key);
  if (!found) throw OpError("voice not found: " + key);
  const Voice& v = *found;
  if (!isUserKind(v.type)) throw OpError("cannot update system voice");
  if (cover.rfind("data:image/", 0) != 0) {
    updateDesignedVoiceName(key, name);
  } else {
    const stdfs::path target = newCoverTarget(v);
    const size_t comma = cover.find(',');
    if (comma == std::string::npos) {
      // No image came: the voice keeps the cover it has rather than naming a file never written.
      updateDesignedVoiceName(key, name);
    } else {
      std::string bytes;
      try {
        bytes = base64::decode(std::string_view(cover).substr(comma + 1));
      } catch (const std::invalid_argument& e) {
        throw OpError(std::string("failed to decode cover image: ") + e.what());
      }
      try {
        fs::writeFileAtomic(target, bytes, 0644);
      } catch (const std::exception& e) {
        throw OpError(std::string("failed to write cover image: ") + e.what());
      }
      updateDesignedVoiceNameAndCover(key, name, target.string());
    }
  }
  app.emit("voices:updated", nullptr);
}

void bindDesignedVoices(Bindings& b) {
  b.add("SaveDesignedVoice",
        [](App& a, std::string voiceType, std::string tmpId, std::string name, std::string lang,
           std::string langDisplayText, std::string prompt, std::string cover, std::string engine, json tags) {
          DesignedVoiceRequest r{std::move(voiceType), std::move(tmpId),           std::move(name),
                                 std::move(lang),      std::move(langDisplayText), std::move(prompt),
                                 std::move(cover),     std::move(engine),          {}};
          if (!tags.is_null() && !tags.is_array()) throw OpError("SaveDesignedVoice: tags must be a list");
          for (const auto& t : tags.is_array() ? tags : json::array()) {
            if (!t.is_string()) throw OpError("SaveDesignedVoice: tags must be texts");
            r.tags.push_back(t.get<std::string>());
          }
          saveDesignedVoice(a, r);
        });
  b.add("DeleteDesignedVoice", [](App& a, std::string key) { deleteDesignedVoice(a, key); });
  b.add("UpdateDesignedVoice",
        [](App& a, std::string key, std::string name, std::string cover) { updateDesignedVoice(a, key, name, cover); });
}

}  // namespace pell
