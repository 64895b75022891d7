// The catalogue database: schema, migrations, first-run import, pack repair,
// support-folder records, the hash cache and the handle's states.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "support/catalogue_fixture.h"
#include "support/speech_support.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::CatalogueTest;
using testing::dbFailure;
using testing::Rows;
using testing::sqlRows;
using testing::writeText;

Rows columnsOf(const stdfs::path& file, const std::string& table) {
  Rows out;
  for (auto& r : sqlRows(file, "PRAGMA table_info(" + table + ")"))
    out.push_back({r[1], r[2], r[3], r[4], r[5]});  // name, type, notnull, default, pk
  return out;
}

// Pins the whole schema a fresh start creates: four tables with their exact columns in order, and
// one unique index on model_paths.model_id. A second opening of the same file must leave every
// stored CREATE text unchanged.
TEST_F(CatalogueTest, NewDatabaseHasExactlyTheTablesColumnsAndIndex) {
  // Names starting with sqlite_ are SQLite's own internal tables (such as the AUTOINCREMENT
  // counter table), so only the catalogue's tables are counted here.
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (Rows{{"app_config"}, {"model_file_hashes"}, {"model_paths"}, {"voices"}}));
  // In each row, "1" in the third field means NOT NULL and "1" in the last means primary key; only
  // key and type are required. The engine default is the quoted SQL literal 'qwen3', and
  // is_usually defaults to 0.
  EXPECT_EQ(columnsOf(dbFile(), "voices"), (Rows{{"id", "INTEGER", "0", "NULL", "1"},
                                                 {"key", "TEXT", "1", "NULL", "0"},
                                                 {"type", "TEXT", "1", "NULL", "0"},
                                                 {"ms_tts_key", "TEXT", "0", "NULL", "0"},
                                                 {"name", "TEXT", "0", "NULL", "0"},
                                                 {"lang", "TEXT", "0", "NULL", "0"},
                                                 {"lang_display_text", "TEXT", "0", "NULL", "0"},
                                                 {"default_voice", "TEXT", "0", "NULL", "0"},
                                                 {"preview", "TEXT", "0", "NULL", "0"},
                                                 {"cover", "TEXT", "0", "NULL", "0"},
                                                 {"voice", "TEXT", "0", "NULL", "0"},
                                                 {"tags", "TEXT", "0", "NULL", "0"},
                                                 {"styles", "TEXT", "0", "NULL", "0"},
                                                 {"is_usually", "INTEGER", "0", "0", "0"},
                                                 {"prompt", "TEXT", "0", "NULL", "0"},
                                                 {"engine", "TEXT", "0", "'qwen3'", "0"}}));
  EXPECT_EQ(columnsOf(dbFile(), "model_paths"), (Rows{{"id", "INTEGER", "0", "NULL", "1"},
                                                      {"model_id", "TEXT", "1", "NULL", "0"},
                                                      {"download_path", "TEXT", "0", "NULL", "0"},
                                                      {"download_mirror", "TEXT", "0", "NULL", "0"},
                                                      {"applied_path", "TEXT", "0", "NULL", "0"},
                                                      {"active_tier", "TEXT", "0", "NULL", "0"},
                                                      {"custom_models_dir", "TEXT", "0", "NULL", "0"},
                                                      {"is_applied", "INTEGER", "0", "0", "0"}}));
  // app_config is keyed by its text key, and both value and signature are required.
  EXPECT_EQ(columnsOf(dbFile(), "app_config"), (Rows{{"key", "TEXT", "0", "NULL", "1"},
                                                     {"value", "TEXT", "1", "NULL", "0"},
                                                     {"signature", "TEXT", "1", "NULL", "0"}}));
  EXPECT_EQ(columnsOf(dbFile(), "model_file_hashes"), (Rows{{"path", "TEXT", "0", "NULL", "1"},
                                                            {"size", "INTEGER", "1", "NULL", "0"},
                                                            {"mtime_ns", "INTEGER", "1", "NULL", "0"},
                                                            {"sha256", "TEXT", "1", "NULL", "0"}}));
  // Exactly one index of the catalogue's own; SQLite's automatic indexes for UNIQUE and PRIMARY
  // KEY columns are excluded by the sqlite_ prefix.
  EXPECT_EQ(sql("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"),
            (Rows{{"idx_model_paths_model_id", "model_paths"}}));
  // The third field of index_info is the indexed column's name.
  EXPECT_EQ(sql("PRAGMA index_info(idx_model_paths_model_id)")[0][2], "model_id");
  // "unique" is quoted because it is an SQL keyword. The index has to be unique: saving a second
  // path for the same model then updates the row instead of adding one (see the migration test).
  EXPECT_EQ(sql("SELECT \"unique\" FROM pragma_index_list('model_paths') WHERE name = 'idx_model_paths_model_id'"),
            (Rows{{"1"}}));

  // Opening again changes nothing.
  auto before = sql("SELECT sql FROM sqlite_master ORDER BY name");
  // The handle is closed and then opened again on the same file, so initDB runs its create and
  // migrate steps over a schema that already exists.
  closeDB();
  ASSERT_NO_THROW(initDB());
  EXPECT_EQ(sql("SELECT sql FROM sqlite_master ORDER BY name"), before);
}

// Opens nothing during SetUp, so each test can first write an older database file and then let
// initDB migrate it.
class MigrationTest : public CatalogueTest {
  bool openOnSetUp() const override { return false; }
};

// Missing voice columns are appended after the existing ones, always in the order is_usually,
// prompt, preview, engine, and any that already exist are skipped. Example "with preview": the 12
// base columns plus preview make 13; after initDB there are 16, and positions 13 to 15 hold
// is_usually, prompt, engine.
TEST_F(MigrationTest, OlderVoiceTablesGainExactlyTheMissingColumnsInOrder) {
  const std::string base =
      "CREATE TABLE voices (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT UNIQUE NOT NULL, type TEXT NOT NULL, "
      "ms_tts_key TEXT, name TEXT, lang TEXT, lang_display_text TEXT, default_voice TEXT, cover TEXT, voice TEXT, "
      "tags TEXT, styles TEXT";
  struct Case {
    const char* label;
    std::string create;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"oldest", base + ")", {"is_usually", "prompt", "preview", "engine"}},
      {"with favourites", base + ", is_usually INTEGER DEFAULT 0)", {"prompt", "preview", "engine"}},
      {"with preview", base + ", preview TEXT)", {"is_usually", "prompt", "engine"}},
      {"all but engine", base + ", is_usually INTEGER DEFAULT 0, prompt TEXT, preview TEXT)", {"engine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty data folder, so the file migrated by the previous case cannot
    // hide a missing step.
    closeDB();
    stdfs::remove_all(dataDir());
    stdfs::create_directories(dataDir());
    // An old file: old voices table with a row, model_paths without its index.
    sqlRows(dbFile(), c.create +
                          "; INSERT INTO voices (key, type, name) VALUES ('old', 'native', 'Old');"
                          "CREATE TABLE model_paths (id INTEGER PRIMARY KEY AUTOINCREMENT, model_id TEXT NOT NULL, "
                          "download_path TEXT, download_mirror TEXT, applied_path TEXT, active_tier TEXT, "
                          "custom_models_dir TEXT, is_applied INTEGER DEFAULT 0)");
    // Read from the raw old file before initDB touches it, so the count reflects the old layout.
    auto before = columnsOf(dbFile(), "voices");
    ASSERT_NO_THROW(initDB());
    auto after = columnsOf(dbFile(), "voices");
    ASSERT_EQ(after.size(), before.size() + c.added.size());
    for (size_t i = 0; i < c.added.size(); ++i) EXPECT_EQ(after[before.size() + i][0], c.added[i]);
    // The row written before the migration gets the new columns' defaults: is_usually 0 and engine
    // qwen3.
    auto v = getVoiceByKey("old");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->isUsually, 0);
    EXPECT_EQ(v->engine, "qwen3");
    // The migration also creates the unique model_id index that the old file lacked.
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'idx_model_paths_model_id'"), (Rows{{"1"}}));
    // Two saves for model m leave a single row holding the later path; this relies on the index
    // from the line above.
    EXPECT_NO_THROW(saveModelDownloadPath("m", "/a"));
    EXPECT_NO_THROW(saveModelDownloadPath("m", "/b"));
    EXPECT_EQ(sql("SELECT download_path FROM model_paths"), (Rows{{"/b"}}));
  }
}

// The old file holds model m twice. The migration keeps only the later insert (/new) and drops
// /old; SQLite refuses to create a unique index over duplicate values, so the index cannot be
// added until the duplicates are gone.
TEST_F(MigrationTest, DuplicateModelRowsOfAnOldFileCollapseToTheNewest) {
  stdfs::create_directories(dataDir());
  sqlRows(dbFile(),
          "CREATE TABLE voices (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT UNIQUE NOT NULL, type TEXT NOT NULL, "
          "ms_tts_key TEXT, name TEXT, lang TEXT, lang_display_text TEXT, default_voice TEXT, cover TEXT, "
          "voice TEXT, tags TEXT, styles TEXT);"
          "INSERT INTO voices (key, type) VALUES ('v', 'native');"
          "CREATE TABLE model_paths (id INTEGER PRIMARY KEY AUTOINCREMENT, model_id TEXT NOT NULL, "
          "download_path TEXT, download_mirror TEXT, applied_path TEXT, active_tier TEXT, custom_models_dir TEXT, "
          "is_applied INTEGER DEFAULT 0);"
          "INSERT INTO model_paths (model_id, download_path) VALUES ('m', '/old'), ('n', '/n'), ('m', '/new')");
  ASSERT_NO_THROW(initDB());
  EXPECT_EQ(sql("SELECT model_id, download_path FROM model_paths ORDER BY model_id"),
            (Rows{{"m", "/new"}, {"n", "/n"}}));
  auto v = getVoiceByKey("v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->engine, "qwen3");
}

// With no pack in the default models folder, the first opening succeeds with an empty voices table
// and no error. The import is tried again at the next opening.
TEST_F(MigrationTest, FirstRunImportsThePackOrStaysEmptyAndRetries) {
  ASSERT_NO_THROW(initDB());
  EXPECT_EQ(sql("SELECT count(*) FROM voices"), (Rows{{"0"}}));

  // A pack appears in the default models folder: the next start imports it.
  closeDB();
  // Entry b gives tags as a string rather than a list and omits styles, voice and ms_tts_key; the
  // expected row shows tags and styles stored as "[]" and the missing texts read back as empty.
  writeSystemPack(modelsDir(), json::array({
                                   {{"key", "a"},
                                    {"name", "A"},
                                    {"lang", "en"},
                                    {"tags", {"warm", "calm"}},
                                    {"styles", {"news"}},
                                    {"voice", "data/a.json"},
                                    {"ms_tts_key", "ms-a"}},
                                   {{"key", "b"}, {"name", "B"}, {"tags", "not-a-list"}},
                               }));
  ASSERT_NO_THROW(initDB());
  // Rows appear in pack order (ORDER BY id), every one typed system with engine qwen3 and
  // is_usually 0; list fields are stored as compact JSON text.
  EXPECT_EQ(sql("SELECT key, type, engine, name, tags, styles, voice, ms_tts_key, is_usually FROM voices ORDER BY id"),
            (Rows{{"a", "system", "qwen3", "A", R"(["warm","calm"])", R"(["news"])", "data/a.json", "ms-a", "0"},
                  {"b", "system", "qwen3", "B", "[]", "[]", "", "", "0"}}));
  // The lookup recorded where the pack lies.
  EXPECT_EQ(sql("SELECT download_path FROM model_paths WHERE model_id = '__asset_extern__'"),
            (Rows{{modelsDir().string()}}));
}

// The catalogue already holds a designed voice, so this is not the first-run import. The system
// voices are rebuilt only when the pack's first entry has a key that is absent from the catalogue.
// A first entry without any key triggers nothing, even though k2 is missing too. The designed
// voice survives both cases.
TEST_F(CatalogueTest, PackRepairRebuildsSystemVoicesOnlyWhenTheFirstKeyIsMissing) {
  // A non-empty catalogue without the pack's voices.
  DesignedVoiceRecord d;
  d.voiceType = "design";
  d.key = "mine";
  d.engine = "qwen3";
  ASSERT_NO_THROW(saveDesignedVoice(d));

  struct Case {
    const char* label;
    json data;
    Rows expected;
  };
  const Case cases[] = {
      {"first entry without key triggers nothing", json::array({{{"name", "x"}}, {{"key", "k2"}}}), Rows{}},
      {"missing first key rebuilds", json::array({{{"key", "k1"}}, {{"key", "k2"}}}), Rows{{"k1"}, {"k2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    closeDB();
    writeSystemPack(modelsDir(), c.data);
    ASSERT_NO_THROW(initDB());
    EXPECT_EQ(sql("SELECT key FROM voices WHERE type = 'system' ORDER BY key"), c.expected);
  }
  EXPECT_EQ(sql("SELECT key FROM voices WHERE type = 'design'"), (Rows{{"mine"}}));
}

// The Ostrel list names its preview a.wav, yet the stored preview is the a.mp3 that exists under
// the voice's lang/key folder, written relative to the voices folder. The key gains the "ostrel:"
// prefix, and type and engine are both ostrel. The clone voice makes the catalogue non-empty, so
// this runs as a repair.
TEST_F(CatalogueTest, OstrelPackRepairImportsVoicesWithPreviews) {
  DesignedVoiceRecord d;
  d.voiceType = "clone";
  d.key = "c1";
  ASSERT_NO_THROW(saveDesignedVoice(d));
  const auto V = modelsDir() / "voices";
  writeText(V / "data_ostrel" / "ostrel_tts_voice_list.json",
            json{{"data", json::array({{{"key", "x"}, {"lang", "en"}, {"preview", "a.wav"}}})}}.dump());
  writeText(V / "data_ostrel" / "en" / "x" / "a.mp3", "mp3");
  closeDB();
  ASSERT_NO_THROW(initDB());
  EXPECT_EQ(sql("SELECT key, type, engine, preview FROM voices WHERE type = 'ostrel'"),
            (Rows{{"ostrel:x", "ostrel", "ostrel", "data_ostrel/en/x/a.mp3"}}));
}

// Reloading the pack upserts its entries by key. s1 keeps its id and its is_usually mark while its
// name changes, s2 disappears from the pack and is deleted, and d1, which the pack shares with a
// designed voice, keeps type design but takes the pack's name.
TEST_F(CatalogueTest, ReinitKeepsMarksDeletesDroppedKeysAndKeepsUserTypes) {
  writeSystemPack(modelsDir(), json::array({{{"key", "s1"}, {"name", "One"}}, {{"key", "s2"}}, {{"key", "d1"}}}));
  DesignedVoiceRecord d;
  d.voiceType = "design";
  d.key = "d1";
  d.name = "Designed";
  ASSERT_NO_THROW(saveDesignedVoice(d));
  ASSERT_NO_THROW(reinitDBWithExternVoices());
  ASSERT_NO_THROW(updateVoiceUsually("s1", true));
  auto idBefore = sql("SELECT id FROM voices WHERE key = 's1'");

  writeSystemPack(modelsDir(), json::array({{{"key", "s1"}, {"name", "Renamed"}}, {{"key", "d1"}, {"name", "P"}}}));
  ASSERT_NO_THROW(reinitDBWithExternVoices());
  EXPECT_EQ(sql("SELECT key, type, name, is_usually FROM voices ORDER BY key"),
            (Rows{{"d1", "design", "P", "0"}, {"s1", "system", "Renamed", "1"}}));
  EXPECT_EQ(sql("SELECT id FROM voices WHERE key = 's1'"), idBefore);

  // Without a pack the rows stay.
  stdfs::remove_all(modelsDir());
  // With the models folder gone, the reload leaves the remaining system row (s1) in place instead
  // of emptying the catalogue.
  ASSERT_NO_THROW(reinitDBWithExternVoices());
  EXPECT_EQ(sql("SELECT count(*) FROM voices WHERE type = 'system'"), (Rows{{"1"}}));
}

// The same pack sits in three folders, so only the lookup order decides which folder each call
// answers with. record() reads what is stored for the pack (kAssetExtern).
TEST_F(CatalogueTest, SupportFolderLookupsFollowTheirOrders) {
  const auto models = modelsDir();
  const auto applied = tmp_ / "applied";
  const auto other = tmp_ / "other";
  for (const auto& root : {models, applied, other}) writeSystemPack(root, json::array({{{"key", "k"}}}));
  auto record = [&] { return getSupportDirRecord(kAssetExtern); };

  // Nothing recorded: the default folder is found and recorded; the read-only lookup writes nothing.
  auto ro = findInstalledSupportDirReadOnly("voices/data", "local_tts_voice_list.json");
  EXPECT_EQ(ro.value_or(""), models.string());
  EXPECT_EQ(record(), "");
  EXPECT_EQ(findInstalledSupportDir("voices/data", "local_tts_voice_list.json").value_or(""), models.string());
  EXPECT_EQ(record(), models.string());

  // Model download folders: applied first, then by age; the plain lookup keeps a valid record.
  ASSERT_NO_THROW(saveModelDownloadPath("m-other", other.string()));
  ASSERT_NO_THROW(saveModelDownloadPath("m-applied", applied.string()));
  ASSERT_NO_THROW(saveModelAppliedPath("m-applied", "/x", "hq", ""));
  // The plain lookup still answers with the recorded models folder because that folder's probe
  // file exists. The RowsFirst variant instead searches the model rows, applied first, and
  // overwrites the record with its answer.
  EXPECT_EQ(findInstalledSupportDir("voices/data", "local_tts_voice_list.json").value_or(""), models.string());
  EXPECT_EQ(findInstalledSupportDirRowsFirst("voices/data", "local_tts_voice_list.json").value_or(""),
            applied.string());
  EXPECT_EQ(record(), applied.string());
  // currentExternDir is the recorded pack folder plus "voices".
  EXPECT_EQ(currentExternDir(), (applied / "voices").string());

  // A record whose probe vanished is passed over.
  stdfs::remove_all(applied);
  EXPECT_EQ(findInstalledSupportDir("voices/data", "local_tts_voice_list.json").value_or(""), other.string());
  EXPECT_EQ(record(), other.string());

  // The scan never reads support records: a folder known only from a record is found by the record alone.
  const auto recOnly = tmp_ / "rec-only";
  writeText(recOnly / "qwen3-asr" / "encoder.int8.onnx", "x");
  ASSERT_NO_THROW(saveSupportDirRecord(kAssetASR, recOnly.string()));
  ASSERT_NO_THROW(saveSupportDirRecord(kAssetOstrel, recOnly.string()));
  writeText(recOnly / "voices" / "data_ostrel" / "ostrel_tts_voice_list.json", "{}");
  EXPECT_EQ(findInstalledSupportDir("qwen3-asr", "encoder.int8.onnx").value_or(""), recOnly.string());
  // There is no x.json under voices/data_ostrel, so nothing matches even though a record points at
  // a folder that holds that subfolder.
  EXPECT_FALSE(findInstalledSupportDir("voices/data_ostrel", "x.json"));

  // recordSupportDirsAt writes only what the folder holds.
  const auto asrOnly = tmp_ / "asr-only";
  writeText(asrOnly / "qwen3-asr" / "encoder.int8.onnx", "x");
  recordSupportDirsAt(asrOnly.string());
  EXPECT_EQ(getSupportDirRecord(kAssetASR), asrOnly.string());
  EXPECT_EQ(getSupportDirRecord(kAssetOstrel), recOnly.string());
  // Underscores are escaped because _ is a LIKE wildcard. Exactly three reserved rows exist (pack,
  // ASR, Ostrel), one per asset, so re-recording updates a row instead of adding one.
  EXPECT_EQ(sql("SELECT count(*) FROM model_paths WHERE model_id LIKE '\\_\\_%' ESCAPE '\\'"), (Rows{{"3"}}));
}

// A step that fails inside a transaction throws the database's text and
// leaves every row of the transaction as it was.
TEST_F(CatalogueTest, AFailedStepRollsItsTransactionBack) {
  ASSERT_NO_THROW(saveModelAppliedPath("old", "/o", "hq", ""));
  sql("CREATE TRIGGER boom BEFORE INSERT ON model_paths WHEN NEW.model_id = 'bad' "
      "BEGIN SELECT RAISE(FAIL, 'disk is full'); END");
  // The trigger fails the second insert; afterwards no row shows new, and old is still the only
  // row and still applied, so the first half of the replacement was undone too.
  EXPECT_EQ(dbFailure([] {
              replaceAppliedModels({{"new", "/n", "hq", ""}, {"bad", "/b", "hq", ""}});
            }),
            "disk is full");
  EXPECT_EQ(sql("SELECT model_id, is_applied FROM model_paths ORDER BY model_id"), (Rows{{"old", "1"}}));
  EXPECT_EQ(dbFailure([] { saveModelAppliedPath("bad", "/b", "hq", ""); }), "disk is full");

  writeSystemPack(modelsDir(), json::array({{{"key", "s1"}}, {{"key", "s2"}}}));
  ASSERT_NO_THROW(reinitDBWithExternVoices());
  writeSystemPack(modelsDir(), json::array({{{"key", "s1"}}, {{"key", "s3"}}}));
  sql("CREATE TRIGGER boom2 BEFORE INSERT ON voices WHEN NEW.key = 's3' BEGIN SELECT RAISE(FAIL, 'disk is full'); END");
  // The reload's error names the voice that failed. Afterwards s2, which the new pack drops, is
  // still present, so the deletions were rolled back with the failed insert.
  EXPECT_EQ(dbFailure(reinitDBWithExternVoices), "failed to upsert voice \"s3\": disk is full");
  EXPECT_EQ(sql("SELECT key FROM voices ORDER BY key"), (Rows{{"s1"}, {"s2"}}));

  // The handle is usable afterwards: no transaction was left open.
  sql("DROP TRIGGER boom; DROP TRIGGER boom2");
  // Succeeding after the failures shows that no open transaction is left on the handle, which
  // would otherwise block a new BEGIN.
  ASSERT_NO_THROW(replaceAppliedModels({{"new", "/n", "hq", ""}}));
  EXPECT_EQ(sql("SELECT model_id FROM model_paths WHERE is_applied = 1"), (Rows{{"new"}}));
}

// A hash is cached against path, size and mtime. A match needs all three and the digest to be
// equal, and the digest comparison is case-sensitive. Storing again for /f with a new size and
// mtime replaces the entry.
TEST_F(CatalogueTest, FileHashCacheMatchesExactly) {
  const std::string sha(64, 'a');
  EXPECT_FALSE(cachedFileHashMatches("/f", 10, 100, sha));
  storeFileHash("/f", 10, 100, sha);
  EXPECT_TRUE(cachedFileHashMatches("/f", 10, 100, sha));
  // The third argument differs (101 instead of 100), and the line after changes the second; either
  // one alone misses.
  EXPECT_FALSE(cachedFileHashMatches("/f", 10, 101, sha));
  EXPECT_FALSE(cachedFileHashMatches("/f", 11, 100, sha));
  EXPECT_FALSE(cachedFileHashMatches("/f", 10, 100, std::string(64, 'A')));
  storeFileHash("/f", 11, 200, sha);
  EXPECT_TRUE(cachedFileHashMatches("/f", 11, 200, sha));
}

// After an explicit close the catalogue does not reopen by itself. Operations that report errors
// throw "database is closed", withDB never runs its callback, and the reload, the hash cache and
// the support lookups degrade quietly without throwing.
TEST_F(CatalogueTest, AfterCloseOperationsFailCleanly) {
  closeDB();
  EXPECT_FALSE(dbIsOpen());
  EXPECT_EQ(dbFailure([] { getVoices("system", ""); }), "database is closed");
  EXPECT_EQ(dbFailure([] { getVoiceByKey("x"); }), "database is closed");
  EXPECT_EQ(dbFailure([] { saveModelDownloadPath("m", "/p"); }), "database is closed");
  EXPECT_EQ(dbFailure(getAppliedModelPaths), "database is closed");
  EXPECT_EQ(dbFailure([] { getSupportDirRecord(kAssetASR); }), "database is closed");
  bool ran = false;
  EXPECT_EQ(dbFailure([&] { withDB([&](sqlite3*) { ran = true; }); }), "database is closed");
  EXPECT_FALSE(ran);
  EXPECT_EQ(dbFailure([] { syncOstrelVoices(); }), "database is closed");
  EXPECT_NO_THROW(reinitDBWithExternVoices());
  // With no handle the cache answers "no match", and storing does nothing without throwing.
  EXPECT_FALSE(cachedFileHashMatches("/f", 1, 1, "x"));
  storeFileHash("/f", 1, 1, "x");
  // Lookups still find a pack in the default folder; the record write fails quietly.
  writeSystemPack(modelsDir(), json::array({{{"key", "k"}}}));
  EXPECT_TRUE(findInstalledSupportDir("voices/data", "local_tts_voice_list.json"));
  // An explicit opening starts again.
  ASSERT_NO_THROW(initDB());
  // dbFailure yields "" when the call throws nothing.
  EXPECT_EQ(dbFailure([] { getVoices("system", ""); }), "");
}

// Opens nothing during SetUp, so the first opening happens inside the test under conditions the
// test arranges.
class UnopenedTest : public CatalogueTest {
  bool openOnSetUp() const override { return false; }
};

// A regular file at XDG_DATA_HOME makes creating the data folder fail, so no handle ever exists.
// This state differs from a closed handle in its error text.
TEST_F(UnopenedTest, WithoutAHandleImportsFailAndOperationsRetryTheOpening) {
  // The data folder cannot be made (a file stands in its way): no handle.
  writeText(tmp_ / "blocker", "x");
  setenv("XDG_DATA_HOME", (tmp_ / "blocker").c_str(), 1);
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix; the rest of the text
  // comes from the file system.
  EXPECT_EQ(dbFailure([] { initDB(); }).rfind("failed to create database directory: ", 0), 0u);
  EXPECT_FALSE(dbIsOpen());
  // Imports and record writes report "database not initialized" rather than attempting to open.
  // Cache and record reads answer false and "" without throwing.
  EXPECT_EQ(dbFailure([] { syncOstrelVoices(); }), "database not initialized");
  EXPECT_EQ(dbFailure([] { saveSupportDirRecord(kAssetASR, "/x"); }), "database not initialized");
  EXPECT_EQ(dbFailure([] { downloadedModelIds(); }), "database not initialized");
  EXPECT_FALSE(cachedFileHashMatches("/f", 1, 1, "x"));
  EXPECT_EQ(getSupportDirRecord(kAssetASR), "");
  // Reading the catalogue retries the opening, so it fails with the same folder-creation error.
  EXPECT_EQ(dbFailure([] { getVoices("system", ""); }).rfind("failed to create database directory: ", 0), 0u);

  // Once the folder can be made, the next catalogue operation opens the database.
  setenv("XDG_DATA_HOME", tmp_.c_str(), 1);
  // With a usable folder, the same call opens the database and succeeds, with no explicit initDB.
  EXPECT_EQ(dbFailure([] { getVoices("system", ""); }), "");
  EXPECT_TRUE(dbIsOpen());
}

// Garbage bytes make the opening ping fail. The error names the file, the file is left byte for
// byte, and the handle stays open.
TEST_F(UnopenedTest, AFailedPingKeepsTheHandleAndOperationsMeetDatabaseErrors) {
  writeText(dbFile(), std::string(4096, 'x'));
  // The damaged file is named (and left as it is).
  std::string err = dbFailure([] { initDB(); });
  EXPECT_EQ(err, "the voice catalogue " + dbFile().string() + " is damaged: file is not a database");
  EXPECT_EQ(*fs::readFile(dbFile()), std::string(4096, 'x'));
  EXPECT_TRUE(dbIsOpen());
  // Later operations meet the database's own error instead of retrying the opening, which the
  // missing creation text shows.
  const std::string failure = dbFailure([] { getVoices("system", ""); });
  EXPECT_NE(failure, "");
  EXPECT_EQ(failure.find("failed to create"), std::string::npos);
}

// Readers and writers share the handle while it is closed in the middle:
// every call either works or fails with the closed text.
TEST_F(CatalogueTest, ConcurrentUseAndCloseStayClean) {
  writeSystemPack(modelsDir(), json::array({{{"key", "s1"}}, {{"key", "s2"}}}));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  auto check = [&](const std::string& err) {
    ++calls;
    if (!err.empty() && err != "database is closed") {
      ++failures;
      ADD_FAILURE() << err;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop && i < 400; ++i) {
        check(dbFailure([&] { getVoices(i % 2 ? "design" : "system", ""); }));
        check(dbFailure([&] { getVoiceByKey("k" + std::to_string(i)); }));
        check(dbFailure(getAppliedModelPaths));
        cachedFileHashMatches("/f" + std::to_string(t), 1, 1, "x");
        findInstalledSupportDirReadOnly("voices/data", "local_tts_voice_list.json");
      }
      ++finished;
    });
    threads.emplace_back([&, t] {
      for (int i = 0; !stop && i < 400; ++i) {
        DesignedVoiceRecord d;
        d.voiceType = "design";
        d.key = "w" + std::to_string(t) + "-" + std::to_string(i);
        check(dbFailure([&] { saveDesignedVoice(d); }));
        check(dbFailure([&] { updateVoiceUsually(d.key, true); }));
        check(dbFailure([&] { saveModelDownloadPath("m" + std::to_string(t), "/p" + std::to_string(i)); }));
        check(dbFailure([&] { saveModelAppliedPath("m" + std::to_string(t), "/a", "hq", ""); }));
        storeFileHash("/f" + std::to_string(t), 1, i, "x");
        check(dbFailure(reinitDBWithExternVoices));
        check(dbFailure([] { syncOstrelVoices(); }));
      }
      ++finished;
    });
  }
  // Close in the middle of the work, once every thread is under way, and let
  // the workers run into the closed handle before they stop.
  EXPECT_TRUE(pell::testing::waitUntil([&] { return calls >= 200; }, std::chrono::seconds(5)));
  closeDB();
  // After the close the threads are given up to 200 more calls, or until all finish, so that they
  // actually hit the closed handle before stop ends their loops.
  const int atClose = calls;
  pell::testing::waitUntil([&] { return calls >= atClose + 200 || finished == static_cast<int>(threads.size()); },
                           std::chrono::seconds(5));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(dbFailure([] { getVoices("system", ""); }), "database is closed");
  // The file is intact after the close.
  EXPECT_EQ(sql("PRAGMA integrity_check"), (Rows{{"ok"}}));
}

}  // namespace
}  // namespace pell
