// The catalogue database: the shared handle, schema and migrations, the
// first-run import and pack repair, support-folder records, model install
// records and the file-hash cache.
#include "voices/catalog_db.h"

#include <sys/stat.h>

#include <mutex>
#include <variant>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "voices/catalog_db_internal.h"

namespace pell {

namespace {

enum class State { Absent, Open, Closed };

// The one process-wide handle. Never destroyed: download workers may still
// call in while the process exits.
struct Handle {
  std::mutex openMu;  // serialises openings
  std::mutex mu;      // guards h and state, and is held for every statement
  sqlite3* h = nullptr;
  State state = State::Absent;
};

Handle& handle() {
  static Handle* h = new Handle;
  return *h;
}

std::string sqliteError(sqlite3* h) { return h ? sqlite3_errmsg(h) : "out of memory"; }

std::filesystem::path defaultModelsFolder() {
  auto base = paths::appDataPath();
  return base.empty() ? std::filesystem::path() : base / "models";
}

}  // namespace

// ------------------------------------------------------------- statements

namespace dbi {

std::string Conn::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(h_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return "";
  std::string err = msg ? msg : sqliteError(h_);
  sqlite3_free(msg);
  return err;
}

Stmt::Stmt(const Conn& c, std::string_view sql) : db_(c.handle()) {
  if (!db_) {
    error_ = "database is closed";
    return;
  }
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
    error_ = sqliteError(db_);
    sqlite3_finalize(st_);
    st_ = nullptr;
  }
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::bind(int index, std::string_view text) {
  sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
  sqlite3_bind_int64(st_, index, value);
  return *this;
}

Stmt& Stmt::bindNull(int index) {
  sqlite3_bind_null(st_, index);
  return *this;
}

Stmt& Stmt::bindAll(std::initializer_list<Arg> args) {
  int i = 1;
  for (const Arg& a : args) std::visit([&](auto v) { bind(i++, v); }, a);
  return *this;
}

int Stmt::step() { return sqlite3_step(st_); }

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

std::string Stmt::lastError() const { return sqliteError(db_); }

int Stmt::changes() const { return sqlite3_changes(db_); }

bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::optional<std::string> Stmt::text(int col) const {
  if (isNull(col)) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")),
                     static_cast<size_t>(n));
}

int64_t Stmt::integer(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::nullScanError(int col) const {
  const char* name = sqlite3_column_name(st_, col);
  return fmt::format("Scan error on column index {}, name \"{}\": converting NULL to string is unsupported", col,
                     name ? name : "");
}

void Stmt::require() const {
  if (!st_) throw DbError(error_);
}

std::vector<std::string> readTexts(Stmt& st, int col) {
  std::vector<std::string> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto v = st.text(col);
    if (!v) throw DbError(st.nullScanError(col));
    out.push_back(std::move(*v));
  }
  if (rc != SQLITE_DONE) throw DbError(st.lastError());
  return out;
}

std::string readFirstText(Stmt& st) {
  int rc = st.step();
  if (rc == SQLITE_DONE) return "";
  if (rc != SQLITE_ROW) throw DbError(st.lastError());
  auto v = st.text(0);
  if (!v) throw DbError(st.nullScanError(0));
  return std::move(*v);
}

std::string execOnDemand(std::string_view sql, std::initializer_list<Arg> args) {
  auto a = acquire(Open::OnDemand);
  if (!a.error.empty()) return a.error;
  Stmt st(a.conn, sql);
  if (!st.ok()) return st.error();
  st.bindAll(args);
  if (st.step() != SQLITE_DONE) return st.lastError();
  return "";
}

}  // namespace dbi

// ---------------------------------------------------------------- opening

std::filesystem::path getDBPath() {
  auto base = paths::appDataPath();
  return base.empty() ? std::filesystem::path() : base / "dravik_tts.db";
}

bool dbIsOpen() {
  auto& d = handle();
  std::lock_guard lk(d.mu);
  return d.state == State::Open;
}

static bool dbAbsent() {
  auto& d = handle();
  std::lock_guard lk(d.mu);
  return d.state == State::Absent;
}

static std::string runMigrations(dbi::Conn& c) {
  dbi::Stmt st(c, "PRAGMA table_info(voices)");
  if (!st.ok()) return st.error();
  bool hasUsually = false, hasPrompt = false, hasPreview = false, hasEngine = false;
  for (const std::string& name : dbi::readTexts(st, 1)) {
    hasUsually |= name == "is_usually";
    hasPrompt |= name == "prompt";
    hasPreview |= name == "preview";
    hasEngine |= name == "engine";
  }
  struct Step {
    bool present;
    const char* sql;
    const char* what;
  };
  const Step steps[] = {
      {hasUsually, "ALTER TABLE voices ADD COLUMN is_usually INTEGER DEFAULT 0", "failed to add is_usually column: "},
      {hasPrompt, "ALTER TABLE voices ADD COLUMN prompt TEXT", "failed to add prompt column: "},
      {hasPreview, "ALTER TABLE voices ADD COLUMN preview TEXT", "failed to add preview column: "},
      {hasEngine, "ALTER TABLE voices ADD COLUMN engine TEXT DEFAULT 'qwen3'", "failed to add engine column: "},
  };
  for (const Step& s : steps) {
    if (s.present) continue;
    if (auto err = c.exec(s.sql); !err.empty()) return s.what + err;
  }
  return "";
}

static constexpr const char* kCreateVoices =
    "CREATE TABLE IF NOT EXISTS voices (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT UNIQUE NOT NULL, "
    "type TEXT NOT NULL, ms_tts_key TEXT, name TEXT, lang TEXT, lang_display_text TEXT, default_voice TEXT, "
    "preview TEXT, cover TEXT, voice TEXT, tags TEXT, styles TEXT, is_usually INTEGER DEFAULT 0, prompt TEXT)";
static constexpr const char* kCreateModelPaths =
    "CREATE TABLE IF NOT EXISTS model_paths (id INTEGER PRIMARY KEY AUTOINCREMENT, model_id TEXT NOT NULL, "
    "download_path TEXT, download_mirror TEXT, applied_path TEXT, active_tier TEXT, custom_models_dir TEXT, "
    "is_applied INTEGER DEFAULT 0); "
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_model_paths_model_id ON model_paths(model_id)";
static constexpr const char* kCreateAppConfig =
    "CREATE TABLE IF NOT EXISTS app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL, signature TEXT NOT NULL)";
static constexpr const char* kCreateModelFileHashes =
    "CREATE TABLE IF NOT EXISTS model_file_hashes (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, sha256 TEXT NOT NULL)";

static std::string initializeVoicesFromJSON() {
  VoiceRows rows = loadVoiceRows(currentExternDir());
  if (!rows.error.empty()) return rows.error;
  auto a = dbi::acquire(dbi::Open::ExistingOnly);
  if (!a.error.empty()) return a.error;
  if (auto err = a.conn.exec("BEGIN"); !err.empty()) return "failed to begin transaction: " + err;
  if (auto err = upsertVoiceRowsLocked(a.conn, rows.rows); !err.empty()) {
    a.conn.exec("ROLLBACK");
    return err;
  }
  return a.conn.exec("COMMIT");
}

static bool firstVoiceListKeyMissing(const std::filesystem::path& listPath, const std::string& prefix) {
  auto text = fs::readFile(listPath);
  if (!text) return false;
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("data");
  if (it == doc.end() || !it->is_array() || it->empty()) return false;
  const json& first = (*it)[0];
  if (!first.is_object()) return false;
  auto k = first.find("key");
  if (k == first.end() || !k->is_string() || k->get<std::string>().empty()) return false;
  int64_t count = 0;
  auto a = dbi::acquire(dbi::Open::ExistingOnly);
  if (a.error.empty()) {
    dbi::Stmt st(a.conn, "SELECT COUNT(*) FROM voices WHERE key = ?");
    if (st.ok()) {
      st.bind(1, prefix + k->get<std::string>());
      if (st.step() == SQLITE_ROW) count = st.integer(0);
    }
  }
  return count == 0;
}

// reopenClosed: an explicit initDB after closeDB opens the file again;
// operations that open on demand never do.
static std::string openDatabase(bool reopenClosed) {
  Handle& d = handle();
  std::lock_guard opening(d.openMu);
  {
    std::lock_guard lk(d.mu);
    if (d.state == State::Open) return "";
    if (d.state == State::Closed && !reopenClosed) return "database is closed";
  }
  const auto path = getDBPath();
  if (path.empty()) {
    std::lock_guard lk(d.mu);
    d.state = State::Absent;
    return "failed to create database directory: application data folder unknown";
  }
  try {
    fs::ensureDir(path.parent_path());
  } catch (const std::exception& e) {
    std::lock_guard lk(d.mu);
    d.state = State::Absent;
    return std::string("failed to create database directory: ") + e.what();
  }

  int64_t count = 0;
  {
    std::unique_lock lk(d.mu);
    sqlite3* h = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string err = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
      sqlite3_close_v2(h);
      d.state = State::Absent;
      return "failed to open database: " + err;
    }
    sqlite3_busy_timeout(h, 5000);
    d.h = h;
    d.state = State::Open;
    dbi::Conn c(std::move(lk), h);

    // Reading the schema makes the first real access (and fails on a file that is no database).
    if (auto err = c.exec("SELECT COUNT(*) FROM sqlite_master"); !err.empty()) return "failed to ping database: " + err;
    for (const char* sql : {kCreateVoices, kCreateModelPaths, kCreateAppConfig, kCreateModelFileHashes}) {
      std::string err = c.exec(sql);
      // Files written before the unique index may hold several rows per model;
      // the newest row of each model is its current record.
      if (sql == kCreateModelPaths && err.find("UNIQUE constraint failed") != std::string::npos) {
        log::debug("[initDB] model_paths holds duplicate model ids, keeping the newest row of each");
        err = c.exec("DELETE FROM model_paths WHERE id NOT IN (SELECT MAX(id) FROM model_paths GROUP BY model_id)");
        if (err.empty()) err = c.exec(sql);
      }
      if (!err.empty()) return err;
    }
    if (auto err = runMigrations(c); !err.empty()) return err;
    dbi::Stmt st(c, "SELECT COUNT(*) FROM voices");
    if (!st.ok()) return st.error();
    if (st.step() != SQLITE_ROW) return st.lastError();
    count = st.integer(0);
  }

  if (count == 0) return initializeVoicesFromJSON();

  if (auto ext = findInstalledSupportDir("voices/data", "local_tts_voice_list.json")) {
    auto list = std::filesystem::path(*ext) / "voices" / "data" / "local_tts_voice_list.json";
    if (firstVoiceListKeyMissing(list, "")) {
      log::debug("[initDB] extern voices found on disk but missing from DB, reinitializing...");
      reinitDBWithExternVoices();
    }
  }
  if (auto os = findInstalledSupportDir("voices/data_ostrel", "ostrel_tts_voice_list.json")) {
    auto list = std::filesystem::path(*os) / "voices" / "data_ostrel" / "ostrel_tts_voice_list.json";
    if (firstVoiceListKeyMissing(list, "ostrel:")) {
      log::debug("[initDB] ostrel voices found on disk but missing from DB, syncing...");
      syncOstrelVoices();
    }
  }
  return "";
}

std::string initDB() { return openDatabase(true); }
std::string initDB(App&) { return initDB(); }

void closeDB() {
  Handle& d = handle();
  std::lock_guard lk(d.mu);
  if (d.h) sqlite3_close_v2(d.h);
  d.h = nullptr;
  d.state = State::Closed;
}

namespace dbi {

Acquired acquire(Open mode) {
  Handle& d = handle();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_lock lk(d.mu);
    if (d.state == State::Open) return {Conn(std::move(lk), d.h), ""};
    if (d.state == State::Closed) return {{}, "database is closed"};
    if (mode == Open::ExistingOnly || attempt > 0) return {{}, "database not initialized"};
    lk.unlock();
    if (auto err = openDatabase(false); !err.empty()) return {{}, err};
  }
  return {{}, "database not initialized"};
}

Conn acquireOrThrow(Open mode) {
  Acquired a = acquire(mode);
  if (!a.error.empty()) throw DbError(a.error);
  return std::move(a.conn);
}

}  // namespace dbi

// ------------------------------------------------------- support folders

namespace {

struct Asset {
  const char* id;
  const char* subFolder;
  const char* probe;
};
constexpr Asset kAssets[] = {
    {kAssetExtern, "voices/data", "local_tts_voice_list.json"},
    {kAssetOstrel, "voices/data_ostrel", "ostrel_tts_voice_list.json"},
    {kAssetASR, "qwen3-asr", "encoder.int8.onnx"},
};

const Asset* assetBySubFolder(const std::string& sub) {
  for (const Asset& a : kAssets)
    if (sub == a.subFolder) return &a;
  return nullptr;
}

bool holdsProbe(const std::string& root, const std::string& sub, const std::string& probe) {
  return fs::pathExists(std::filesystem::path(root) / sub / probe);
}

std::optional<std::string> verifiedSupportRecord(const std::string& sub, const std::string& probe) {
  const Asset* asset = assetBySubFolder(sub);
  if (!asset) return std::nullopt;
  std::string root;
  {
    auto a = dbi::acquire(dbi::Open::ExistingOnly);
    if (!a.error.empty()) return std::nullopt;
    dbi::Stmt st(a.conn, "SELECT download_path FROM model_paths WHERE model_id = ?");
    if (!st.ok()) return std::nullopt;
    st.bind(1, asset->id);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    auto v = st.text(0);
    if (!v || v->empty()) return std::nullopt;
    root = *v;
  }
  if (!holdsProbe(root, sub, probe)) return std::nullopt;
  return root;
}

std::optional<std::string> scanInstalledSupportDir(const std::string& sub, const std::string& probe) {
  std::vector<std::string> folders;
  {
    auto a = dbi::acquire(dbi::Open::ExistingOnly);
    if (!a.error.empty()) return std::nullopt;
    dbi::Stmt st(a.conn,
                 "SELECT download_path FROM model_paths WHERE model_id NOT LIKE '\\_\\_%' ESCAPE '\\' "
                 "AND download_path IS NOT NULL AND download_path != '' ORDER BY is_applied DESC, id ASC");
    if (!st.ok()) return std::nullopt;
    while (st.step() == SQLITE_ROW)
      if (auto v = st.text(0)) folders.push_back(*v);
  }
  for (const auto& f : folders)
    if (holdsProbe(f, sub, probe)) return f;
  return std::nullopt;
}

std::optional<std::string> fallbackSupportDir(const std::string& sub, const std::string& probe) {
  auto base = defaultModelsFolder();
  if (base.empty()) return std::nullopt;
  if (!holdsProbe(base.string(), sub, probe)) return std::nullopt;
  return base.string();
}

void recordSupportDirHit(const std::string& sub, const std::string& root) {
  const Asset* asset = assetBySubFolder(sub);
  if (!asset) return;
  if (auto err = saveSupportDirRecord(asset->id, root); !err.empty())
    log::debug("[SupportDir] record write failed ({}): {}", asset->id, err);
}

enum class Order { RecordFirst, RowsFirst };

std::optional<std::string> lookup(const std::string& sub, const std::string& probe, Order order, bool record) {
  if (order == Order::RecordFirst) {
    if (auto r = verifiedSupportRecord(sub, probe)) return r;
  }
  if (auto r = scanInstalledSupportDir(sub, probe)) {
    if (record) recordSupportDirHit(sub, *r);
    return r;
  }
  if (order == Order::RowsFirst) {
    if (auto r = verifiedSupportRecord(sub, probe)) return r;
  }
  if (auto r = fallbackSupportDir(sub, probe)) {
    if (record) recordSupportDirHit(sub, *r);
    return r;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> findInstalledSupportDir(const std::string& sub, const std::string& probe) {
  return lookup(sub, probe, Order::RecordFirst, true);
}

std::optional<std::string> findInstalledSupportDirRowsFirst(const std::string& sub, const std::string& probe) {
  return lookup(sub, probe, Order::RowsFirst, true);
}

std::optional<std::string> findInstalledSupportDirReadOnly(const std::string& sub, const std::string& probe) {
  return lookup(sub, probe, Order::RecordFirst, false);
}

void recordSupportDirsAt(const std::string& root) {
  for (const Asset& a : kAssets) {
    if (!holdsProbe(root, a.subFolder, a.probe)) continue;
    if (auto err = saveSupportDirRecord(a.id, root); !err.empty())
      log::debug("[SupportDir] record write failed ({}): {}", a.id, err);
  }
}

std::string currentExternDir() {
  auto r = findInstalledSupportDirRowsFirst("voices/data", "local_tts_voice_list.json");
  if (!r) return "";
  return (std::filesystem::path(*r) / "voices").string();
}

std::string getSupportDirRecord(const std::string& assetId) {
  auto a = dbi::acquire(dbi::Open::ExistingOnly);
  if (a.error == "database not initialized") return "";
  if (!a.error.empty()) throw DbError(a.error);
  dbi::Stmt st(a.conn, "SELECT download_path FROM model_paths WHERE model_id = ?");
  st.require();
  st.bind(1, assetId);
  return dbi::readFirstText(st);
}

std::string saveSupportDirRecord(const std::string& assetId, const std::string& root) {
  auto a = dbi::acquire(dbi::Open::ExistingOnly);
  if (!a.error.empty()) return a.error;
  dbi::Stmt st(a.conn,
               "INSERT INTO model_paths (model_id, download_path) VALUES (?, ?) "
               "ON CONFLICT(model_id) DO UPDATE SET download_path = excluded.download_path");
  if (!st.ok()) return st.error();
  st.bind(1, assetId).bind(2, root);
  if (st.step() != SQLITE_DONE) return st.lastError();
  return "";
}

void recordInstalledSupportDirs(App&) {
  for (const Asset& a : kAssets) findInstalledSupportDir(a.subFolder, a.probe);
}

// ------------------------------------------------- model install records

void to_json(json& j, const AppliedModelInfo& m) {
  j = json{{"modelId", m.modelId},
           {"appliedPath", m.appliedPath},
           {"activeTier", m.activeTier},
           {"customModelsDir", m.customModelsDir}};
}

namespace {

// A text of the model's row: "" when there is no row, the value is NULL or the
// catalogue cannot be read (every caller then falls back to its default).
std::string recordedText(const char* sql, const std::string& modelId) {
  auto a = dbi::acquire(dbi::Open::OnDemand);
  if (!a.error.empty()) return "";
  dbi::Stmt st(a.conn, sql);
  if (!st.ok()) return "";
  st.bind(1, modelId);
  if (st.step() != SQLITE_ROW) return "";
  return st.text(0).value_or("");
}

}  // namespace

std::string saveModelDownloadPath(const std::string& modelId, const std::string& folder) {
  return dbi::execOnDemand(
      "INSERT INTO model_paths (model_id, download_path) VALUES (?, ?) "
      "ON CONFLICT(model_id) DO UPDATE SET download_path = excluded.download_path",
      {modelId, folder});
}

std::string getModelDownloadPath(const std::string& modelId) {
  return recordedText("SELECT download_path FROM model_paths WHERE model_id = ?", modelId);
}

std::string saveModelDownloadMirror(const std::string& modelId, const std::string& mirror) {
  return dbi::execOnDemand(
      "INSERT INTO model_paths (model_id, download_mirror) VALUES (?, ?) "
      "ON CONFLICT(model_id) DO UPDATE SET download_mirror = excluded.download_mirror",
      {modelId, mirror});
}

std::string getModelDownloadMirror(const std::string& modelId) {
  return recordedText("SELECT download_mirror FROM model_paths WHERE model_id = ?", modelId);
}

std::string clearModelDownloadInfo(const std::string& modelId) {
  return dbi::execOnDemand("UPDATE model_paths SET download_path = NULL, download_mirror = NULL WHERE model_id = ?",
                           {modelId});
}

std::string saveModelAppliedPath(const std::string& modelId, const std::string& appliedPath,
                                 const std::string& activeTier, const std::string& customModelsDir) {
  log::debug("[SaveModelAppliedPath] called: modelID={}, appliedPath={}, activeTier={}, customModelsDir={}",
             json(modelId).dump(), json(appliedPath).dump(), json(activeTier).dump(), json(customModelsDir).dump());
  if (dbAbsent()) log::debug("[SaveModelAppliedPath] db is nil, calling initDB()");
  auto a = dbi::acquire(dbi::Open::OnDemand);
  if (!a.error.empty()) return a.error;
  if (auto err = a.conn.exec("BEGIN"); !err.empty()) return err;
  dbi::Stmt st(a.conn,
               "INSERT INTO model_paths (model_id, applied_path, active_tier, custom_models_dir, is_applied) "
               "VALUES (?, ?, ?, ?, 1) ON CONFLICT(model_id) DO UPDATE SET applied_path = excluded.applied_path, "
               "active_tier = excluded.active_tier, custom_models_dir = excluded.custom_models_dir, "
               "is_applied = excluded.is_applied");
  std::string err = st.error();
  if (err.empty()) {
    st.bind(1, modelId).bind(2, appliedPath).bind(3, activeTier).bind(4, customModelsDir);
    if (st.step() != SQLITE_DONE) err = st.lastError();
  }
  if (!err.empty()) {
    a.conn.exec("ROLLBACK");
    return err;
  }
  if (auto e = a.conn.exec("COMMIT"); !e.empty()) return e;
  log::debug("[SaveModelAppliedPath] commit success");
  return "";
}

std::string clearAppliedModel(const std::string& modelId) {
  return dbi::execOnDemand("UPDATE model_paths SET is_applied = 0 WHERE model_id = ?", {modelId});
}

std::string clearAppliedModels() {
  std::string err = dbi::execOnDemand("UPDATE model_paths SET is_applied = 0", {});
  log::debug("[ClearAppliedModels] {}", err.empty() ? "done" : "failed: " + err);
  return err;
}

std::string replaceAppliedModels(const std::vector<AppliedModelInfo>& models) {
  auto a = dbi::acquire(dbi::Open::OnDemand);
  if (!a.error.empty()) return a.error;
  if (auto err = a.conn.exec("BEGIN"); !err.empty()) return err;
  std::string err = a.conn.exec("UPDATE model_paths SET is_applied = 0");
  for (size_t i = 0; err.empty() && i < models.size(); ++i) {
    const auto& m = models[i];
    dbi::Stmt st(a.conn,
                 "INSERT INTO model_paths (model_id, applied_path, active_tier, custom_models_dir, is_applied) "
                 "VALUES (?, ?, ?, ?, 1) ON CONFLICT(model_id) DO UPDATE SET applied_path = excluded.applied_path, "
                 "active_tier = excluded.active_tier, custom_models_dir = excluded.custom_models_dir, "
                 "is_applied = excluded.is_applied");
    err = st.error();
    if (err.empty()) {
      st.bind(1, m.modelId).bind(2, m.appliedPath).bind(3, m.activeTier).bind(4, m.customModelsDir);
      if (st.step() != SQLITE_DONE) err = st.lastError();
    }
  }
  if (!err.empty()) {
    a.conn.exec("ROLLBACK");
    log::debug("[ApplyModels] applied set unchanged: {}", err);
    return err;
  }
  return a.conn.exec("COMMIT");
}

std::string downloadedModelIds(std::vector<std::string>& out) {
  out.clear();
  auto a = dbi::acquire(dbi::Open::ExistingOnly);
  if (!a.error.empty()) return a.error;
  dbi::Stmt st(a.conn,
               "SELECT model_id FROM model_paths WHERE model_id NOT LIKE '\\_\\_%' ESCAPE '\\' "
               "AND download_path IS NOT NULL AND download_path != ''");
  if (!st.ok()) return st.error();
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    if (auto v = st.text(0)) out.push_back(*v);
  return rc == SQLITE_DONE ? "" : st.lastError();
}

std::vector<AppliedModelInfo> getAppliedModelPaths() {
  if (dbAbsent()) log::debug("[GetAppliedModelPaths] db is nil, calling initDB()");
  dbi::Conn c = dbi::acquireOrThrow(dbi::Open::OnDemand);
  dbi::Stmt st(c,
               "SELECT model_id, applied_path, active_tier, COALESCE(custom_models_dir, '') FROM model_paths "
               "WHERE is_applied = 1 ORDER BY model_id");
  if (!st.ok()) log::debug("[GetAppliedModelPaths] query error: {}", st.error());
  st.require();
  std::vector<AppliedModelInfo> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    AppliedModelInfo m;
    for (int col = 0; col < 4; ++col) {
      auto v = st.text(col);
      if (!v) {
        std::string err = st.nullScanError(col);
        log::debug("[GetAppliedModelPaths] scan error: {}", err);
        throw DbError(err);
      }
      (col == 0 ? m.modelId : col == 1 ? m.appliedPath : col == 2 ? m.activeTier : m.customModelsDir) = *v;
    }
    out.push_back(std::move(m));
  }
  log::debug("[GetAppliedModelPaths] found {} applied models", out.size());
  if (rc != SQLITE_DONE) throw DbError(st.lastError());
  return out;
}

std::optional<AppliedModelInfo> getAppliedModelPath() {
  auto all = getAppliedModelPaths();
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::string withDB(const std::function<std::string(sqlite3*)>& fn) {
  auto a = dbi::acquire(dbi::Open::OnDemand);
  if (!a.error.empty()) return a.error;
  return fn(a.conn.handle());
}

bool cachedFileHashMatches(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256) {
  auto a = dbi::acquire(dbi::Open::ExistingOnly);
  if (!a.error.empty()) return false;
  dbi::Stmt st(a.conn, "SELECT size, mtime_ns, sha256 FROM model_file_hashes WHERE path = ?");
  if (!st.ok()) return false;
  st.bind(1, path);
  if (st.step() != SQLITE_ROW) return false;
  auto digest = st.text(2);
  return !st.isNull(0) && !st.isNull(1) && digest && st.integer(0) == size && st.integer(1) == mtimeNs &&
         *digest == sha256;
}

void storeFileHash(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256) {
  auto a = dbi::acquire(dbi::Open::ExistingOnly);
  if (a.error == "database not initialized") return;
  std::string err = a.error;
  if (err.empty()) {
    dbi::Stmt st(a.conn,
                 "INSERT INTO model_file_hashes (path, size, mtime_ns, sha256) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(path) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, "
                 "sha256 = excluded.sha256");
    err = st.error();
    if (err.empty()) {
      st.bind(1, path).bind(2, size).bind(3, mtimeNs).bind(4, sha256);
      if (st.step() != SQLITE_DONE) err = st.lastError();
    }
  }
  if (!err.empty()) log::debug("[ModelHash] store failed for {}: {}", path, err);
}

}  // namespace pell
