// The catalogue database: the shared handle, schema and migrations, the
// first-run import and pack repair, support-folder records, model install
// records and the file-hash cache.
#include "voices/catalog_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <variant>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/resource_urls.h"
#include "core/state_files.h"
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
  std::filesystem::path file;  // the catalogue h has open, for error texts
};

Handle& handle() {
  static Handle* h = new Handle;
  return *h;
}

// SQLite's result codes that mean the catalogue file itself cannot be used:
// no database, a malformed one, or a file that cannot be opened.
bool damageCode(int code) {
  code &= 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_CANTOPEN;
}

// SQLite's text for a damage code, with the system's reason when the file
// could not be opened ("unable to open database file: Permission denied").
std::string damageReason(sqlite3* h, int code) {
  std::string why = sqlite3_errstr(code & 0xff);
  const int sys = h ? sqlite3_system_errno(h) : 0;
  if ((code & 0xff) == SQLITE_CANTOPEN && sys != 0) why += std::string(": ") + std::strerror(sys);
  return why;
}

// The handle's last error. One that meets a damaged catalogue names the file,
// so that a voice call long after the start still says which file it is.
// Called with the handle's lock held.
std::string sqliteError(sqlite3* h) {
  if (!h) return "out of memory";
  const int code = sqlite3_errcode(h);
  const Handle& d = handle();
  if (damageCode(code) && h == d.h && !d.file.empty()) return DbDamaged(d.file, damageReason(h, code)).what();
  return sqlite3_errmsg(h);
}

std::filesystem::path defaultModelsFolder() {
  auto base = paths::appDataPath();
  return base.empty() ? std::filesystem::path() : base / "models";
}

}  // namespace

// ------------------------------------------------------------- statements

namespace dbi {

void Conn::exec(const char* sql, std::string_view failurePrefix) {
  char* msg = nullptr;
  if (sqlite3_exec(h_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return;
  std::string err = std::string(failurePrefix) + (msg ? msg : sqliteError(h_));
  sqlite3_free(msg);
  throw DbError(err);
}

void Conn::rollback() noexcept { sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr); }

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

void execOnDemand(std::string_view sql, std::initializer_list<Arg> args) {
  Conn c = acquire(Open::OnDemand);
  Stmt st(c, sql);
  st.require();
  st.bindAll(args);
  if (st.step() != SQLITE_DONE) throw DbError(st.lastError());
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

static void runMigrations(dbi::Conn& c) {
  dbi::Stmt st(c, "PRAGMA table_info(voices)");
  st.require();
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
  for (const Step& s : steps)
    if (!s.present) c.exec(s.sql, s.what);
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

// Throws DbError.
static void initializeVoicesFromJSON() {
  VoiceRows rows = loadVoiceRows(currentExternDir());
  if (!rows.error.empty()) throw DbError(rows.error);
  dbi::Conn c = dbi::acquire(dbi::Open::ExistingOnly);
  dbi::Transaction tx(c, "failed to begin transaction: ");
  upsertVoiceRowsLocked(c, rows.rows);
  tx.commit();
}

static bool firstVoiceListKeyMissing(const std::filesystem::path& listPath, const std::string& prefix) {
  auto text = fs::readRegularFileOrNone(listPath, kMaxListStateBytes);
  if (!text) return false;
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("data");
  if (it == doc.end() || !it->is_array() || it->empty()) return false;
  const json& first = (*it)[0];
  if (!first.is_object()) return false;
  auto k = first.find("key");
  if (k == first.end() || !k->is_string() || k->get<std::string>().empty()) return false;
  // An unreadable catalogue counts as missing the key: the repair then meets the failure itself.
  int64_t count = 0;
  if (dbi::Conn c = dbi::tryAcquire(dbi::Open::ExistingOnly)) {
    dbi::Stmt st(c, "SELECT COUNT(*) FROM voices WHERE key = ?");
    if (st.ok()) {
      st.bind(1, prefix + k->get<std::string>());
      if (st.step() == SQLITE_ROW) count = st.integer(0);
    }
  }
  return count == 0;
}

// SQLite's quick check over every page: damage past the first page (a
// table or index page overwritten) is found at the opening, not by whichever
// voice call first reads that page. It reads the whole file once (under 1 ms
// for 2,000 voices in the page cache, tens of ms from a cold disk). Throws
// DbDamaged, with what it found logged; DbError when the check cannot run.
static void checkPages(dbi::Conn& c, const std::filesystem::path& path) {
  dbi::Stmt st(c, "PRAGMA quick_check(1)");
  int rc = SQLITE_ERROR;
  std::string found;
  if (st.ok())
    while ((rc = st.step()) == SQLITE_ROW) found += (found.empty() ? "" : "; ") + st.text(0).value_or("");
  if (rc != SQLITE_DONE) {
    const int code = sqlite3_errcode(c.handle());
    if (damageCode(code)) throw DbDamaged(path, damageReason(c.handle(), code));
    throw DbError("failed to check database: " + st.lastError());
  }
  if (found == "ok") return;
  std::replace(found.begin(), found.end(), '\n', ' ');
  log::always("[initDB] quick check of {} found: {}", path.string(), found);
  throw DbDamaged(path, sqlite3_errstr(SQLITE_CORRUPT));
}

// Creates the missing tables and columns; answers the number of voices.
// Throws DbError.
static int64_t prepareSchema(dbi::Conn& c) {
  for (const char* sql : {kCreateVoices, kCreateModelPaths, kCreateAppConfig, kCreateModelFileHashes}) {
    try {
      c.exec(sql);
    } catch (const DbError& e) {
      // Files written before the unique index may hold several rows per model;
      // the newest row of each model is its current record.
      if (sql != kCreateModelPaths ||
          std::string_view(e.what()).find("UNIQUE constraint failed") == std::string_view::npos)
        throw;
      log::debug("[initDB] model_paths holds duplicate model ids, keeping the newest row of each");
      c.exec("DELETE FROM model_paths WHERE id NOT IN (SELECT MAX(id) FROM model_paths GROUP BY model_id)");
      c.exec(sql);
    }
  }
  runMigrations(c);
  dbi::Stmt st(c, "SELECT COUNT(*) FROM voices");
  st.require();
  if (st.step() != SQLITE_ROW) throw DbError(st.lastError());
  return st.integer(0);
}

// reopenClosed: an explicit initDB after closeDB opens the file again;
// operations that open on demand never do. Throws DbError.
static void openDatabase(bool reopenClosed) {
  Handle& d = handle();
  std::lock_guard opening(d.openMu);
  {
    std::lock_guard lk(d.mu);
    if (d.state == State::Open) return;
    if (d.state == State::Closed && !reopenClosed) throw DbError("database is closed");
  }
  const auto path = getDBPath();
  if (path.empty()) {
    std::lock_guard lk(d.mu);
    d.state = State::Absent;
    throw DbError("failed to create database directory: application data folder unknown");
  }
  try {
    fs::ensureDir(path.parent_path());
  } catch (const std::exception& e) {
    std::lock_guard lk(d.mu);
    d.state = State::Absent;
    throw DbError(std::string("failed to create database directory: ") + e.what());
  }

  int64_t count = 0;
  {
    std::unique_lock lk(d.mu);
    sqlite3* h = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string err = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
      const std::string why = damageReason(h, rc);
      sqlite3_close_v2(h);
      d.state = State::Absent;
      // Something stands where the catalogue goes and cannot be opened (a
      // folder, a file without read permission): named, and left as it is.
      std::error_code ec;
      if (damageCode(rc) && std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
        throw DbDamaged(path, why);
      throw DbError("failed to open database: " + err);
    }
    sqlite3_busy_timeout(h, 5000);
    d.h = h;
    d.file = path;
    d.state = State::Open;
    dbi::Conn c(std::move(lk), h);

    // A damaged file is left as it is (it may still be rescued) and named;
    // the handle stays, so that what can still be read is.
    try {
      // Reading the schema makes the first real access (and fails on a file that is no database).
      c.exec("SELECT COUNT(*) FROM sqlite_master", "failed to ping database: ");
      checkPages(c, path);
      count = prepareSchema(c);
    } catch (const DbDamaged&) {
      throw;
    } catch (const DbError&) {
      const int code = sqlite3_errcode(h);
      if (damageCode(code)) throw DbDamaged(path, damageReason(h, code));
      throw;
    }
  }

  if (count == 0) {
    initializeVoicesFromJSON();
    return;
  }

  // The repairs below are best effort: the catalogue is open and usable
  // without them, and the next start tries again.
  if (auto ext = findInstalledSupportDir("voices/data", "local_tts_voice_list.json")) {
    auto list = std::filesystem::path(*ext) / "voices" / "data" / "local_tts_voice_list.json";
    if (firstVoiceListKeyMissing(list, "")) {
      log::debug("[initDB] extern voices found on disk but missing from DB, reinitializing...");
      try {
        reinitDBWithExternVoices();
      } catch (const DbError& e) {
        log::debug("[initDB] extern voice repair failed: {}", e.what());
      }
    }
  }
  if (auto os = findInstalledSupportDir("voices/data_ostrel", "ostrel_tts_voice_list.json")) {
    auto list = std::filesystem::path(*os) / "voices" / "data_ostrel" / "ostrel_tts_voice_list.json";
    if (firstVoiceListKeyMissing(list, "ostrel:")) {
      log::debug("[initDB] ostrel voices found on disk but missing from DB, syncing...");
      try {
        syncOstrelVoices();
      } catch (const DbError& e) {
        log::debug("[initDB] ostrel voice repair failed: {}", e.what());
      }
    }
  }
}

void initDB() { openDatabase(true); }
void initDB(App&) { initDB(); }

void closeDB() {
  Handle& d = handle();
  std::lock_guard lk(d.mu);
  if (d.h) sqlite3_close_v2(d.h);
  d.h = nullptr;
  d.state = State::Closed;
}

namespace dbi {

bool dbAbsent() {
  auto& d = handle();
  std::lock_guard lk(d.mu);
  return d.state == State::Absent;
}

Conn acquire(Open mode) {
  Handle& d = handle();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_lock lk(d.mu);
    if (d.state == State::Open) return Conn(std::move(lk), d.h);
    if (d.state == State::Closed) throw DbError("database is closed");
    if (mode == Open::ExistingOnly || attempt > 0) throw DbNotInitialized();
    lk.unlock();
    openDatabase(false);
  }
  throw DbNotInitialized();
}

Conn tryAcquire(Open mode) {
  try {
    return acquire(mode);
  } catch (const DbError&) {
    return {};
  }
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
    dbi::Conn c = dbi::tryAcquire(dbi::Open::ExistingOnly);
    if (!c) return std::nullopt;
    dbi::Stmt st(c, "SELECT download_path FROM model_paths WHERE model_id = ?");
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
    dbi::Conn c = dbi::tryAcquire(dbi::Open::ExistingOnly);
    if (!c) return std::nullopt;
    dbi::Stmt st(c,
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

// The record only speeds up later lookups: a failed write is logged and the
// lookup still answers the folder it found.
void recordSupportDir(const char* assetId, const std::string& root) {
  try {
    saveSupportDirRecord(assetId, root);
  } catch (const DbError& e) {
    log::debug("[SupportDir] record write failed ({}): {}", assetId, e.what());
  }
}

void recordSupportDirHit(const std::string& sub, const std::string& root) {
  if (const Asset* asset = assetBySubFolder(sub)) recordSupportDir(asset->id, root);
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
    if (holdsProbe(root, a.subFolder, a.probe)) recordSupportDir(a.id, root);
  }
}

std::string currentExternDir() {
  auto r = findInstalledSupportDirRowsFirst("voices/data", "local_tts_voice_list.json");
  if (!r) return "";
  return (std::filesystem::path(*r) / "voices").string();
}

std::string getSupportDirRecord(const std::string& assetId) {
  dbi::Conn c;
  try {
    c = dbi::acquire(dbi::Open::ExistingOnly);
  } catch (const dbi::DbNotInitialized&) {
    return "";  // never opened: nothing is recorded yet
  }
  dbi::Stmt st(c, "SELECT download_path FROM model_paths WHERE model_id = ?");
  st.require();
  st.bind(1, assetId);
  return dbi::readFirstText(st);
}

void saveSupportDirRecord(const std::string& assetId, const std::string& root) {
  dbi::Conn c = dbi::acquire(dbi::Open::ExistingOnly);
  dbi::Stmt st(c,
               "INSERT INTO model_paths (model_id, download_path) VALUES (?, ?) "
               "ON CONFLICT(model_id) DO UPDATE SET download_path = excluded.download_path");
  st.require();
  st.bind(1, assetId).bind(2, root);
  if (st.step() != SQLITE_DONE) throw DbError(st.lastError());
}

void recordInstalledSupportDirs(App&) {
  for (const Asset& a : kAssets) findInstalledSupportDir(a.subFolder, a.probe);
}

namespace {
// The installed voice packs serve voice files: their folders are installed as
// voice roots when the program loads, before any App exists.
[[maybe_unused]] const bool kPackRootsInstalled = [] {
  VoiceRootSources sources = currentVoiceRootSources();
  if (!sources.supportDirReadOnly)
    sources.supportDirReadOnly = [](const std::string& sub, const std::string& probe) {
      return findInstalledSupportDirReadOnly(sub, probe).value_or("");
    };
  setVoiceRootSources(std::move(sources));
  return true;
}();
}  // namespace

void withDB(const std::function<void(sqlite3*)>& fn) {
  dbi::Conn c = dbi::acquire(dbi::Open::OnDemand);
  fn(c.handle());
}

bool cachedFileHashMatches(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256) {
  dbi::Conn c = dbi::tryAcquire(dbi::Open::ExistingOnly);
  if (!c) return false;
  dbi::Stmt st(c, "SELECT size, mtime_ns, sha256 FROM model_file_hashes WHERE path = ?");
  if (!st.ok()) return false;
  st.bind(1, path);
  if (st.step() != SQLITE_ROW) return false;
  auto digest = st.text(2);
  return !st.isNull(0) && !st.isNull(1) && digest && st.integer(0) == size && st.integer(1) == mtimeNs &&
         *digest == sha256;
}

void storeFileHash(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256) {
  // The cache only saves rehashing: a failed write is logged and the next
  // check hashes the file again.
  try {
    dbi::Conn c = dbi::acquire(dbi::Open::ExistingOnly);
    dbi::Stmt st(c,
                 "INSERT INTO model_file_hashes (path, size, mtime_ns, sha256) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(path) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, "
                 "sha256 = excluded.sha256");
    st.require();
    st.bind(1, path).bind(2, size).bind(3, mtimeNs).bind(4, sha256);
    if (st.step() != SQLITE_DONE) throw DbError(st.lastError());
  } catch (const dbi::DbNotInitialized&) {
    // never opened: nothing to cache in
  } catch (const DbError& e) {
    log::debug("[ModelHash] store failed for {}: {}", path, e.what());
  }
}

}  // namespace pell
