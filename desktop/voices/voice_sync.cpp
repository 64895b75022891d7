// Voice imports: the speech server's operating-system and Kokoro voices and the
// Ostrel voice pack's preset voices. Imports only add (INSERT OR IGNORE).
#include <sys/stat.h>

#include <stdexcept>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "core/app.h"
#include "core/endpoint.h"
#include "core/state_files.h"
#include "voices/catalog_db.h"
#include "voices/catalog_db_internal.h"

namespace pell {

namespace {

constexpr std::chrono::milliseconds kServerListTimeout{30000};

std::string textMember(const json& o, const char* name) {
  if (!o.is_object()) return "";
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

struct ServerVoice {
  std::string voiceKey, name, language, gender;
};

struct ServerList {
  int64_t total = 0;
  std::vector<ServerVoice> data;
};

// {"total": n, "data": [{voice_key, name, language, gender, ...}]}; missing
// members read as empty. Throws std::runtime_error naming what is malformed.
ServerList decodeServerList(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("invalid JSON");
  if (!doc.is_object()) throw std::runtime_error("voice list is not a JSON object");
  ServerList out;
  if (auto t = doc.find("total"); t != doc.end() && !t->is_null()) {
    if (!t->is_number_integer()) throw std::runtime_error("total is not an integer");
    out.total = t->get<int64_t>();
  }
  if (auto d = doc.find("data"); d != doc.end() && !d->is_null()) {
    if (!d->is_array()) throw std::runtime_error("data is not a list");
    for (const json& e : *d) {
      if (!e.is_object() && !e.is_null()) throw std::runtime_error("voice entry is not an object");
      out.data.push_back(
          {textMember(e, "voice_key"), textMember(e, "name"), textMember(e, "language"), textMember(e, "gender")});
    }
  }
  return out;
}

struct ServerSync {
  const char* path;  // "/voices/native"
  const char* what;  // "native" / "kokoro"
  const char* tag;   // "[SyncNativeVoices]"
  const char* insertSql;
  bool kokoro;
};

// Throws DbError.
void syncFromServer(App& app, const ServerSync& s) {
  dbi::acquire(dbi::Open::ExistingOnly);  // no request without a catalogue to import into
  const auto trusted = trustedSpeechServer(app);
  if (!trusted) throw DbError(fmt::format("failed to fetch {} voices: {}", s.what, kNoSpeechServer));
  const SpeechServer& server = *trusted;
  if (s.kokoro) log::debug("{} Fetching from {}/voices/kokoro", s.tag, server.base);

  http::Request q = server.request("GET", s.path);
  q.timeout = kServerListTimeout;
  http::Response res = http::perform(q);
  if (!res.ok) {
    if (s.kokoro) log::debug("{} HTTP error: {}", s.tag, res.error);
    throw DbError(fmt::format("failed to fetch {} voices: {}", s.what, res.error));
  }
  if (s.kokoro) log::debug("{} HTTP status: {}", s.tag, res.status);
  if (res.status != 200) throw DbError(fmt::format("{} voices endpoint returned {}", s.what, res.status));

  ServerList list;
  try {
    list = decodeServerList(res.body);
  } catch (const std::runtime_error& e) {
    throw DbError(fmt::format("failed to decode {} voices: {}", s.what, e.what()));
  }
  if (list.total == 0) {
    log::debug("{} server returned 0 {} voices", s.tag, s.what);
    return;
  }

  dbi::Conn c = dbi::acquire(dbi::Open::ExistingOnly);
  // One transaction: row by row, each insert would be a disk sync of its own
  // while the connection (and with it every catalogue query of the page) waits.
  dbi::Transaction tx(c, fmt::format("failed to begin {} voice sync: ", s.what));
  dbi::Stmt st(c, s.insertSql);
  if (!st.ok()) throw DbError(fmt::format("failed to prepare {} voice insert: {}", s.what, st.error()));
  int added = 0;
  for (const ServerVoice& v : list.data) {
    st.reset();
    st.bind(1, v.voiceKey).bind(2, v.name).bind(3, v.language).bind(4, v.language);
    // One-element list of the gender, written by the encoder so any text stays valid JSON.
    if (s.kokoro) st.bind(5, json::array({v.gender}).dump(-1, ' ', false, json::error_handler_t::replace));
    if (st.step() != SQLITE_DONE) {
      log::debug("{} failed to insert {}: {}", s.tag, v.voiceKey, st.lastError());
      continue;
    }
    if (st.changes() > 0) ++added;
  }
  st.reset();
  tx.commit(fmt::format("failed to commit {} voice sync: ", s.what));
  log::debug("{} synced: {} new voices added (total from server: {})", s.tag, added, list.total);
}

// A bare file name (also "./name") lies in data_ostrel/<lang>/<key>/; a path
// with a folder part is taken as it is.
// Paths from the pack's list must stay inside its voices folder: an absolute
// path or a ".." segment reads as no file.
std::string resolvePackPath(const std::string& path, const std::string& lang, const std::string& key) {
  if (path.empty()) return "";
  std::string p = path;
  if (p.rfind("./", 0) == 0) p = p.substr(2);
  std::string out = p.find('/') != std::string::npos ? path : "data_ostrel/" + lang + "/" + key + "/" + p;
  if (out.front() == '/') return "";
  for (const auto& part : std::filesystem::path(out))
    if (part == "..") return "";
  return out;
}

// A pack voice's cover as stored: a file inside the pack (a relative path
// without "..", as the page asks the speech server for it) or a short text
// such as an emoji. A web address would have the page fetch it from that
// host each time the library shows the voice (the pack's digest does not
// cover what it serves); it and a path outside the pack are dropped ("").
std::string packCover(const std::string& cover) {
  if (cover.empty()) return "";
  if (cover.find(':') != std::string::npos || cover.front() == '/' || cover.front() == '\\') return "";
  for (const auto& part : std::filesystem::path(cover))
    if (part == "..") return "";
  return cover;
}

std::string withoutExtension(const std::string& p) {
  auto slash = p.rfind('/');
  auto dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return p;
  return p.substr(0, dot);
}

}  // namespace

void syncNativeVoices(App& app) {
  syncFromServer(app, {"/voices/native", "native", "[SyncNativeVoices]",
                       "INSERT OR IGNORE INTO voices (key, type, name, lang, lang_display_text, engine, tags, "
                       "styles) VALUES (?, 'native', ?, ?, ?, 'system', '[]', '[]')",
                       false});
}

void syncKokoroVoices(App& app) {
  syncFromServer(app, {"/voices/kokoro", "kokoro", "[SyncKokoroVoices]",
                       "INSERT OR IGNORE INTO voices (key, type, name, lang, lang_display_text, engine, tags, "
                       "styles) VALUES (?, 'kokoro', ?, ?, ?, 'kokoro', ?, '[]')",
                       true});
}

void syncOstrelVoices(App&) { syncOstrelVoices(); }

void syncOstrelVoices() {
  dbi::acquire(dbi::Open::ExistingOnly);  // fail before reading the pack when there is no catalogue
  auto root = findInstalledSupportDirRowsFirst("voices/data_ostrel", "ostrel_tts_voice_list.json");
  if (!root) {
    log::debug("[SyncOstrelVoices] ostrel pack not found on disk, skipping");
    return;
  }
  const std::filesystem::path V = std::filesystem::path(*root) / "voices";
  const auto listPath = V / "data_ostrel" / "ostrel_tts_voice_list.json";
  if (!fs::pathExists(listPath)) {
    log::debug("[SyncOstrelVoices] voice list not found: {}", listPath.string());
    return;
  }
  log::debug("[SyncOstrelVoices] Loading {}", listPath.string());
  std::string why;
  auto text = fs::readRegularFileOrNone(listPath, kMaxListStateBytes, &why);
  if (!text) throw DbError("failed to read ostrel voice list: " + why);
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    throw DbError("failed to parse ostrel voice list JSON: invalid voice list");
  json entries = json::array();
  if (auto d = doc.find("data"); d != doc.end() && !d->is_null()) {
    if (!d->is_array()) throw DbError("failed to parse ostrel voice list JSON: data is not a list");
    entries = *d;
  }
  if (entries.empty()) {
    log::debug("[SyncOstrelVoices] voice list is empty");
    return;
  }

  // Paths are resolved against the disk before the connection is taken.
  struct Row {
    std::string key, msTTSKey, name, lang, langDisplayText, defaultVoice, preview, cover, tags;
    bool coverDropped = false;
  };
  std::vector<Row> rows;
  for (const json& e : entries) {
    Row r;
    r.key = textMember(e, "key");
    r.msTTSKey = textMember(e, "ms_tts_key");
    r.name = textMember(e, "name");
    r.lang = textMember(e, "lang");
    r.langDisplayText = textMember(e, "lang_display_text");
    r.cover = packCover(textMember(e, "cover"));
    r.coverDropped = r.cover.empty() && !textMember(e, "cover").empty();
    std::string preview = resolvePackPath(textMember(e, "preview"), r.lang, r.key);
    if (!preview.empty()) {
      const std::string stem = withoutExtension(preview);
      for (const char* ext : {".mp3", ".wav"}) {
        if (fs::pathExists(V / (stem + ext))) {
          r.preview = stem + ext;
          break;
        }
      }
    }
    if (r.preview.empty()) {
      log::debug("[SyncOstrelVoices] no preview audio for {}, skipping", r.key);
      continue;
    }
    std::string dv = resolvePackPath(textMember(e, "default_voice"), r.lang, r.key);
    if (!dv.empty() && fs::pathExists(V / dv)) r.defaultVoice = dv;
    auto t = e.is_object() ? e.find("tags") : e.end();
    r.tags =
        e.is_object() && t != e.end() && t->is_array() ? t->dump(-1, ' ', false, json::error_handler_t::replace) : "[]";
    rows.push_back(std::move(r));
  }

  dbi::Conn c = dbi::acquire(dbi::Open::ExistingOnly);
  dbi::Stmt st(c,
               "INSERT OR IGNORE INTO voices (key, type, ms_tts_key, name, lang, lang_display_text, default_voice, "
               "preview, cover, engine, tags, styles) VALUES (?, 'ostrel', ?, ?, ?, ?, ?, ?, ?, 'ostrel', ?, '[]')");
  if (!st.ok()) throw DbError("failed to prepare ostrel voice insert: " + st.error());
  int added = 0;
  for (const Row& r : rows) {
    st.reset();
    st.bind(1, "ostrel:" + r.key)
        .bind(2, r.msTTSKey)
        .bind(3, r.name)
        .bind(4, r.lang)
        .bind(5, r.langDisplayText)
        .bind(6, r.defaultVoice)
        .bind(7, r.preview)
        .bind(8, r.cover)
        .bind(9, r.tags);
    if (st.step() != SQLITE_DONE) {
      log::debug("[SyncOstrelVoices] failed to insert {}: {}", r.key, st.lastError());
      continue;
    }
    if (st.changes() > 0) ++added;
  }
  // A row imported before covers were kept to the pack loses the cover
  // that the list no longer gives it.
  dbi::Stmt clear(c, "UPDATE voices SET cover = '' WHERE key = ? AND type = 'ostrel'");
  if (!clear.ok()) throw DbError("failed to prepare ostrel cover update: " + clear.error());
  for (const Row& r : rows) {
    if (!r.coverDropped) continue;
    clear.reset();
    clear.bind(1, "ostrel:" + r.key);
    if (clear.step() != SQLITE_DONE) log::debug("[SyncOstrelVoices] failed to clear the cover of {}", r.key);
  }
  log::debug("[SyncOstrelVoices] synced: {} new voices added (total from file: {})", added, entries.size());
}

}  // namespace pell
