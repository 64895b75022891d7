#pragma once
// A fresh application data folder (XDG_DATA_HOME in a temp dir) with the
// catalogue database opened in it, plus helpers to look at the file directly.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "models/model_records.h"
#include "voices/catalog_db.h"

namespace pell::testing {

namespace stdfs = std::filesystem;

using Rows = std::vector<std::vector<std::string>>;

// Runs SQL on a separate connection to the file; NULL reads as "NULL".
inline Rows sqlRows(const stdfs::path& file, const std::string& sql) {
  Rows rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << file;
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  const char* tail = sql.c_str();
  while (tail && *tail) {
    if (sqlite3_prepare_v2(h, tail, -1, &st, &tail) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(h) << " in " << sql;
      break;
    }
    if (!st) break;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(h) << " in " << sql;
    sqlite3_finalize(st);
    st = nullptr;
  }
  sqlite3_close(h);
  return rows;
}

// "" when the catalogue call goes through, else the DbError's text.
template <typename F>
std::string dbFailure(F&& call) {
  try {
    call();
    return "";
  } catch (const DbError& e) {
    return e.what();
  }
}

inline void writeText(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  ASSERT_NO_THROW(fs::writeFileAtomic(p, text));
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    closeDB();
    char tmpl[] = "/tmp/pell-catalogue-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    setenv("XDG_DATA_HOME", tmp_.c_str(), 1);
    unsetenv("VOCALD_URL");
    if (openOnSetUp()) {
      ASSERT_NO_THROW(initDB());
    }
  }
  void TearDown() override {
    closeDB();
    std::error_code ec;
    stdfs::remove_all(tmp_, ec);
  }
  virtual bool openOnSetUp() const { return true; }

  stdfs::path dataDir() const { return tmp_ / "DravikTTS"; }
  stdfs::path dbFile() const { return dataDir() / "dravik_tts.db"; }
  stdfs::path modelsDir() const { return dataDir() / "models"; }
  Rows sql(const std::string& q) const { return sqlRows(dbFile(), q); }

  // A system voice pack list under root/voices/data.
  static void writeSystemPack(const stdfs::path& root, const json& data) {
    writeText(root / "voices" / "data" / "local_tts_voice_list.json", json{{"data", data}}.dump());
  }

  stdfs::path tmp_;
};

}  // namespace pell::testing
