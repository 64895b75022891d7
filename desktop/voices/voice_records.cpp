// Rows of the voices table: voice-pack lists, the system-row upsert, the
// Voice record and every query and change of the table.
#include <set>

#include "base/embedded.h"
#include "base/fs.h"
#include "base/log.h"
#include "core/state_files.h"
#include "voices/catalog_db.h"
#include "voices/catalog_db_internal.h"

namespace pell {

namespace {

// Dumps with no indentation and replaces invalid UTF-8 instead of throwing, so the tags and styles
// text written to the table always parses back as JSON.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Answers "" for a null or non-object entry, a missing member or a non-string one; {"name": 5}
// gives "".
std::string memberText(const json& entry, const char* name) {
  if (!entry.is_object()) return "";
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// Answers the member's compact JSON text only when it is an array, else "[]", so the tags and
// styles columns always hold an array that decodeStringList can read.
std::string memberArrayText(const json& entry, const char* name) {
  if (!entry.is_object()) return "[]";
  auto it = entry.find(name);
  return it != entry.end() && it->is_array() ? compact(*it) : "[]";
}

// A voice-list file: an object whose "data" is a list of entries (null entries read as empty).
std::optional<json> decodeVoiceList(std::string_view text) {
  // Parses without exceptions: malformed text gives a discarded value, which answers nullopt
  // below.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("data");
  // A missing or null "data" is an empty list, not a failure: {} gives [].
  if (it == doc.end() || it->is_null()) return json::array();
  if (!it->is_array()) return std::nullopt;
  // One entry that is neither an object nor null rejects the whole file: [{"key":"a"}, 3] gives
  // nullopt.
  for (const json& e : *it)
    if (!e.is_object() && !e.is_null()) return std::nullopt;
  return *it;
}

// NULL, empty or non-array column text gives an empty list.
std::vector<std::string> decodeStringList(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const json& e : j) {
    // A single non-string element empties the whole list: ["a", 1] gives [], not ["a"].
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The column order matches scanVoice's indexes 0 to 15, and the trailing space lets callers append
// a WHERE clause directly; changing one without the other misreads every row.
constexpr const char* kVoiceColumns =
    "SELECT id, key, type, ms_tts_key, name, lang, lang_display_text, default_voice, preview, cover, voice, "
    "tags, styles, is_usually, prompt, engine FROM voices ";

// The current row as a voice; throws DbError when a required column is NULL.
Voice scanVoice(const dbi::Stmt& st) {
  // Only id, key and type are required; every other column falls back to "" or 0.
  for (int col : {0, 1, 2})
    if (st.isNull(col)) throw DbError(st.nullScanError(col));
  Voice v;
  v.id = st.integer(0);
  v.key = *st.text(1);
  v.type = *st.text(2);
  v.msTTSKey = st.text(3).value_or("");
  v.name = st.text(4).value_or("");
  v.lang = st.text(5).value_or("");
  v.langDisplayText = st.text(6).value_or("");
  v.defaultVoice = st.text(7).value_or("");
  v.preview = st.text(8).value_or("");
  v.cover = st.text(9).value_or("");
  v.voice = st.text(10).value_or("");
  v.tags = decodeStringList(st.text(11));
  v.styles = decodeStringList(st.text(12));
  // A NULL favourite flag reads as 0.
  v.isUsually = st.isNull(13) ? 0 : st.integer(13);
  v.prompt = st.text(14).value_or("");
  v.engine = st.text(15).value_or("");
  // A NULL or empty engine reads as "qwen3", so every returned voice names an engine.
  if (v.engine.empty()) v.engine = "qwen3";
  return v;
}

// Runs a voice query; tolerant lists answer the rows read before a failed step.
// Throws DbError.
std::vector<Voice> listVoices(const std::string& sql, const std::vector<std::string>& args,
                              bool tolerateStepError = false) {
  dbi::Conn c = dbi::acquire(dbi::Open::OnDemand);
  dbi::Stmt st(c, sql);
  st.require();
  // Parameters are 1-based and bound in the order of `args`, which must follow the order in which
  // the "?" placeholders were appended to `sql`.
  for (size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
  std::vector<Voice> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back(scanVoice(st));
  // A tolerant list returns the rows read before the failed step; a row with a NULL required
  // column still throws from scanVoice.
  if (rc != SQLITE_DONE && !tolerateStepError) throw DbError(st.lastError());
  return out;
}

}  // namespace

// preview_url appears only when set; every other member is always written, empty or not.
void to_json(json& j, const Voice& v) {
  j = json::object();
  j["id"] = v.id;
  j["key"] = v.key;
  j["type"] = v.type;
  j["ms_tts_key"] = v.msTTSKey;
  j["name"] = v.name;
  j["lang"] = v.lang;
  j["lang_display_text"] = v.langDisplayText;
  j["default_voice"] = v.defaultVoice;
  j["preview"] = v.preview;
  if (!v.previewURL.empty()) j["preview_url"] = v.previewURL;
  j["has_preview"] = v.hasPreview;
  j["preview_exists"] = v.previewExists;
  j["cover"] = v.cover;
  j["voice"] = v.voice;
  j["tags"] = v.tags;
  j["styles"] = v.styles;
  j["is_usually"] = v.isUsually;
  j["prompt"] = v.prompt;
  j["engine"] = v.engine;
}

// A null entry gives a row with empty texts and "[]" tags and styles; the key is not checked here,
// so it may be empty.
VoiceRow voiceRowFromEntry(const json& e) {
  VoiceRow r;
  r.key = memberText(e, "key");
  r.msTTSKey = memberText(e, "ms_tts_key");
  r.name = memberText(e, "name");
  r.lang = memberText(e, "lang");
  r.langDisplayText = memberText(e, "lang_display_text");
  r.defaultVoice = memberText(e, "default_voice");
  r.preview = memberText(e, "preview");
  r.cover = memberText(e, "cover");
  r.voice = memberText(e, "voice");
  r.tagsJSON = memberArrayText(e, "tags");
  r.stylesJSON = memberArrayText(e, "styles");
  return r;
}

// The embedded list comes first, then the installed pack's. `available` is true only when the pack
// file was read, parsed and non-empty; an unreadable or malformed pack file is passed over without
// an error. A key in both lists yields two rows, and since the upsert runs in order, the pack's
// row overwrites the embedded one.
VoiceRows loadVoiceRows(const std::string& voicesDir) {
  VoiceRows out;
  auto embedded = embedded::find("data/local_tts_voice_list.json");
  if (!embedded) {
    out.error = "failed to read embedded voice list: file does not exist";
    return out;
  }
  auto base = decodeVoiceList(*embedded);
  if (!base) {
    out.error = "failed to parse voice list JSON: invalid voice list";
    return out;
  }
  for (const json& e : *base) out.rows.push_back(voiceRowFromEntry(e));
  if (!voicesDir.empty()) {
    auto text = fs::readRegularFileOrNone(std::filesystem::path(voicesDir) / "data" / "local_tts_voice_list.json",
                                          kMaxListStateBytes);
    if (text) {
      if (auto pack = decodeVoiceList(*text); pack && !pack->empty()) {
        for (const json& e : *pack) out.rows.push_back(voiceRowFromEntry(e));
        out.available = true;
      }
    }
  }
  return out;
}

// A new row gets type 'system'. A conflicting key updates only the listed columns, so an existing
// row keeps its type, favourite flag, prompt and engine across re-imports.
void upsertVoiceRowsLocked(dbi::Conn& c, const std::vector<VoiceRow>& rows) {
  dbi::Stmt st(c,
               "INSERT INTO voices (key, type, ms_tts_key, name, lang, lang_display_text, default_voice, preview, "
               "cover, voice, tags, styles) VALUES (?, 'system', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT(key) DO UPDATE SET ms_tts_key=excluded.ms_tts_key, name=excluded.name, "
               "lang=excluded.lang, lang_display_text=excluded.lang_display_text, "
               "default_voice=excluded.default_voice, preview=excluded.preview, cover=excluded.cover, "
               "voice=excluded.voice, tags=excluded.tags, styles=excluded.styles");
  if (!st.ok()) throw DbError("failed to prepare upsert statement: " + st.error());
  for (const VoiceRow& r : rows) {
    // The one prepared statement is reset and reused for every row.
    st.reset();
    int i = 1;
    for (const std::string* v : {&r.key, &r.msTTSKey, &r.name, &r.lang, &r.langDisplayText, &r.defaultVoice, &r.preview,
                                 &r.cover, &r.voice, &r.tagsJSON, &r.stylesJSON})
      st.bind(i++, *v);
    // The first row that fails throws, and no later rows are written.
    if (st.step() != SQLITE_DONE) throw DbError("failed to upsert voice " + json(r.key).dump() + ": " + st.lastError());
  }
}

// "design" matches three types, newest first by id; any other category matches the type exactly,
// ordered by name. lang must match exactly: "en" does not find "en_US". Example: ("system", "")
// runs WHERE type = ? ORDER BY name with args ["system"].
std::vector<Voice> getVoices(const std::string& category, const std::string& lang) {
  std::string sql = kVoiceColumns;
  std::vector<std::string> args;
  if (category == "design") {
    sql += "WHERE type IN ('design', 'custom', 'clone')";
  } else {
    sql += "WHERE type = ?";
    args.push_back(category);
  }
  if (!lang.empty()) {
    sql += " AND lang = ?";
    args.push_back(lang);
  }
  sql += category == "design" ? " ORDER BY id DESC" : " ORDER BY name";
  return listVoices(sql, args);
}

// The query text is a LIKE pattern on purpose: "%" and "_" act as wildcards.
std::vector<Voice> searchVoices(const std::string& query, const std::string& category, const std::string& lang) {
  std::string sql = kVoiceColumns;
  std::vector<std::string> args;
  if (category == "design") {
    sql += "WHERE type IN ('design', 'custom', 'clone')";
  } else {
    sql += "WHERE type = ?";
    args.push_back(category);
  }
  if (!lang.empty()) {
    sql += " AND lang = ?";
    args.push_back(lang);
  }
  // tags and styles are matched against their stored JSON text, brackets and quotes included.
  sql += " AND (name LIKE ? OR tags LIKE ? OR styles LIKE ? OR lang_display_text LIKE ?) ORDER BY name";
  // The same pattern fills the last four placeholders, after any category and lang arguments:
  // query "an" binds "%an%" four times.
  for (int i = 0; i < 4; ++i) args.push_back("%" + query + "%");
  return listVoices(sql, args);
}

// The key is the upsert's conflict target, so at most one row matches. Answers nullopt when no row
// matches and throws DbError when the step fails.
std::optional<Voice> getVoiceByKey(const std::string& key) {
  dbi::Conn c = dbi::acquire(dbi::Open::OnDemand);
  dbi::Stmt st(c, std::string(kVoiceColumns) + "WHERE key = ?");
  st.require();
  st.bind(1, key);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) throw DbError(st.lastError());
  return scanVoice(st);
}

// Every DbError, a NULL required column included, becomes nullopt, so callers cannot tell an
// unreadable row from a missing one.
std::optional<Voice> getVoiceIfReadable(const std::string& key) {
  try {
    return getVoiceByKey(key);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

// The type must match exactly, so "design" here lists only type 'design', not 'custom' or 'clone'.
std::vector<std::string> getLanguages(const std::string& voiceType) {
  dbi::Conn c = dbi::acquire(dbi::Open::OnDemand);
  dbi::Stmt st(c, "SELECT DISTINCT lang FROM voices WHERE type = ? ORDER BY lang");
  st.require();
  st.bind(1, voiceType);
  return dbi::readTexts(st);
}

std::vector<Voice> getUsuallyVoices() {
  return listVoices(std::string(kVoiceColumns) + "WHERE is_usually = 1 ORDER BY name", {});
}

// Selects by engine, not type, so designed voices saved with this engine are listed too. The list
// is tolerant of a failed step.
std::vector<Voice> getOstrelVoices() {
  return listVoices(std::string(kVoiceColumns) + "WHERE engine = 'ostrel' ORDER BY lang, name", {}, true);
}

std::vector<Voice> getKokoroVoices() {
  return listVoices(std::string(kVoiceColumns) + "WHERE engine = 'kokoro' ORDER BY lang, name", {}, true);
}

// Rows with engine 'system', which the native import writes. This list is not tolerant: a failed
// step throws.
std::vector<Voice> getNativeVoices() {
  return listVoices(std::string(kVoiceColumns) + "WHERE engine = 'system' ORDER BY lang, name", {});
}

void updateVoiceUsually(const std::string& key, bool usually) {
  // Stored as 0 or 1; an unknown key updates no row.
  dbi::execOnDemand("UPDATE voices SET is_usually = ? WHERE key = ?", {int64_t{usually ? 1 : 0}, key});
}

void saveDesignedVoice(const DesignedVoiceRecord& r) {
  // Tags are stored as compact JSON; styles are always "[]".
  const std::string tags = compact(json(r.tags));
  // A plain INSERT with no conflict clause: an existing key makes the insert fail rather than
  // replace the row.
  dbi::execOnDemand(
      "INSERT INTO voices (key, type, name, lang, lang_display_text, default_voice, voice, preview, tags, styles, "
      "prompt, cover, engine) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.key, r.voiceType, r.name, r.lang, r.langDisplayText, r.defaultVoice, r.voiceFile, r.preview, tags, "[]",
       r.prompt, r.cover, r.engine});
}

// Matches on key alone, whatever the row's type.
void deleteDesignedVoiceFromDB(const std::string& key) { dbi::execOnDemand("DELETE FROM voices WHERE key = ?", {key}); }

void updateDesignedVoiceName(const std::string& key, const std::string& name) {
  dbi::execOnDemand("UPDATE voices SET name = ? WHERE key = ?", {name, key});
}

void updateDesignedVoiceNameAndCover(const std::string& key, const std::string& name, const std::string& cover) {
  dbi::execOnDemand("UPDATE voices SET name = ?, cover = ? WHERE key = ?", {name, cover, key});
}

void deleteOstrelPackVoices() {
  // Only rows that are both engine and type 'ostrel'; designed voices using the ostrel engine
  // stay.
  dbi::execOnDemand("DELETE FROM voices WHERE engine = 'ostrel' AND type = 'ostrel'", {});
}

void deleteSystemVoiceRows() { dbi::execOnDemand("DELETE FROM voices WHERE type = 'system'", {}); }

void reinitDBWithExternVoices() {
  // With no catalogue open there is nothing to replace.
  if (!dbIsOpen()) return;
  VoiceRows loaded = loadVoiceRows(currentExternDir());
  if (!loaded.error.empty()) {
    log::debug("[ReinitVoices] loading voice rows failed: {}", loaded.error);
    throw DbError(loaded.error);
  }
  // Without a usable pack the embedded rows are not re-applied either; the table stays as it was.
  if (!loaded.available) {
    log::debug("[ReinitVoices] extern source unavailable - keeping existing system rows untouched");
    return;
  }
  dbi::Conn c = dbi::acquire(dbi::Open::ExistingOnly);
  // Deletions and upserts are committed together, and only after all of them succeed.
  dbi::Transaction tx(c);
  std::vector<std::string> oldKeys;
  {
    dbi::Stmt st(c, "SELECT key FROM voices WHERE type = 'system'");
    st.require();
    oldKeys = dbi::readTexts(st);
  }
  std::set<std::string> newKeys;
  for (const auto& r : loaded.rows) newKeys.insert(r.key);
  int deleted = 0;
  {
    dbi::Stmt del(c, "DELETE FROM voices WHERE type = 'system' AND key = ?");
    del.require();
    // System rows whose key neither list gives any more are removed: old {a,b,c} and new {a,c,d}
    // deletes b, then upserts a, c and d.
    for (const auto& k : oldKeys) {
      if (newKeys.count(k)) continue;
      del.reset();
      del.bind(1, k);
      if (del.step() != SQLITE_DONE) throw DbError(del.lastError());
      ++deleted;
    }
  }
  // Every loaded row is upserted, embedded ones included, so their texts follow the current lists.
  upsertVoiceRowsLocked(c, loaded.rows);
  tx.commit();
  // The upserted count is the number of loaded rows, which may include duplicate keys.
  log::debug("[ReinitVoices] replaced: old={} new={} deleted={} upserted={}", oldKeys.size(), loaded.rows.size(),
             deleted, loaded.rows.size());
}

}  // namespace pell
