#pragma once
// Connection access for the catalogue's own sources (db.cpp, voice_sync.cpp).
// Every statement runs on a Conn, which holds the handle's mutex for its whole
// life: a transaction is one Conn from BEGIN to COMMIT/ROLLBACK, and closeDB
// waits for it. Never acquire a second Conn while holding one.
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voices/catalog_db.h"

namespace pell::dbi {

class Conn {
 public:
  Conn() = default;
  Conn(std::unique_lock<std::mutex> lock, sqlite3* h) : lock_(std::move(lock)), h_(h) {}
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  sqlite3* handle() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

  // Runs a statement without results; "" or the error text.
  std::string exec(const char* sql);

 private:
  std::unique_lock<std::mutex> lock_;
  sqlite3* h_ = nullptr;
};

enum class Open {
  OnDemand,      // run the opening when no handle exists yet
  ExistingOnly,  // fail with "database not initialized" when no handle exists
};

// A locked connection, or the reason there is none: the opening's error,
// "database not initialized" (ExistingOnly) or "database is closed".
struct Acquired {
  Conn conn;
  std::string error;
};
Acquired acquire(Open mode);

// A statement argument: text or integer.
using Arg = std::variant<std::string_view, int64_t>;

// A prepared statement, finalised on every path.
class Stmt {
 public:
  Stmt(const Conn& c, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  const std::string& error() const { return error_; }
  // Throws DbError with the preparing error when the statement is not prepared.
  void require() const;

  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, int64_t value);
  Stmt& bindNull(int index);
  // Binds the arguments in order from index 1.
  Stmt& bindAll(std::initializer_list<Arg> args);

  // SQLITE_ROW, SQLITE_DONE, or an error code (message in lastError()).
  int step();
  void reset();
  std::string lastError() const;
  int changes() const;

  bool isNull(int col) const;
  std::optional<std::string> text(int col) const;  // nullopt for NULL
  int64_t integer(int col) const;
  // A NULL read as a plain text fails the way the database layer's scan does.
  std::string nullScanError(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::string error_;
};

// Steps the statement to its end and answers column `col` of every row.
// Throws DbError on a failed step, or the scan error on a NULL.
std::vector<std::string> readTexts(Stmt& st, int col = 0);
// Column 0 of the first row, "" when there is no row. Throws DbError on a
// failed step, or the scan error on a NULL.
std::string readFirstText(Stmt& st);
// The connection, or DbError with the reason there is none.
Conn acquireOrThrow(Open mode);

// One statement without results on an on-demand connection; "" or the error.
std::string execOnDemand(std::string_view sql, std::initializer_list<Arg> args = {});

}  // namespace pell::dbi

namespace pell {
// Writes system voice rows inside the caller's transaction.
std::string upsertVoiceRowsLocked(dbi::Conn& c, const std::vector<VoiceRow>& rows);
}  // namespace pell
