#pragma once
// Connection access for the catalogue's own sources (catalog_db.cpp,
// voice_records.cpp, voice_sync.cpp) and the model install records
// (models/model_records.cpp), which live in the same database.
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

  // Runs a statement without results. Throws DbError with `failurePrefix`
  // followed by the database's error text.
  void exec(const char* sql, std::string_view failurePrefix = {});
  // ROLLBACK, whose own failure is not reported: the failure that led here is.
  void rollback() noexcept;

 private:
  std::unique_lock<std::mutex> lock_;
  sqlite3* h_ = nullptr;
};

enum class Open {
  OnDemand,      // run the opening when no handle exists yet
  ExistingOnly,  // fail with "database not initialized" when no handle exists
};

// The failure of acquire(ExistingOnly) before the catalogue was ever opened,
// for the callers that treat a catalogue not set up yet as empty.
struct DbNotInitialized : DbError {
  DbNotInitialized() : DbError("database not initialized") {}
};

// A locked connection. Throws DbError with the reason there is none: the
// opening's error, DbNotInitialized (ExistingOnly) or "database is closed".
Conn acquire(Open mode);
// Like acquire, but an empty Conn instead of the failure, for lookups that
// fall back to their defaults when the catalogue cannot be read. Never throws
// DbError.
Conn tryAcquire(Open mode);
// Whether the catalogue was never opened; never fails.
bool dbAbsent();

// A transaction on a connection: BEGIN on construction, ROLLBACK when it is
// left without commit() (the failure that left it is what gets reported).
class Transaction {
 public:
  // Throws DbError (`beginFailure` + the database's text) when BEGIN fails.
  explicit Transaction(Conn& c, std::string_view beginFailure = {}) : c_(c) { c_.exec("BEGIN", beginFailure); }
  ~Transaction() {
    if (!done_) c_.rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Throws DbError (`failure` + the database's text) when COMMIT fails; the
  // transaction is then rolled back.
  void commit(std::string_view failure = {}) {
    c_.exec("COMMIT", failure);
    done_ = true;
  }

 private:
  Conn& c_;
  bool done_ = false;
};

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

// One statement without results on an on-demand connection. Throws DbError.
void execOnDemand(std::string_view sql, std::initializer_list<Arg> args = {});

}  // namespace pell::dbi

namespace pell {
// Writes system voice rows inside the caller's transaction. Throws DbError
// ("failed to prepare upsert statement: ...", "failed to upsert voice ...").
void upsertVoiceRowsLocked(dbi::Conn& c, const std::vector<VoiceRow>& rows);
}  // namespace pell
