// An explicit transaction on a connection that otherwise runs in autocommit.
#pragma once

#include <string>
#include <string_view>

#include "tenant/pg.h"

namespace quillfeed::transaction {

// Begun when made; commit() makes it take effect, and leaving it any other way
// rolls it back. Whether a transaction is still open is the session's own
// account, so a statement that failed inside a commit's round trip still
// leads to a rollback. A rollback that fails on the way out is ignored: the
// session is gone then, and the server has already dropped the transaction.
class Scope {
 public:
  explicit Scope(pg::Connection& conn) : Scope(conn, "") {}
  // Begins and runs `statements` in the same round trip; opened() is the
  // result of the last of them.
  Scope(pg::Connection& conn, std::string_view statements)
      : conn_(conn), opened_(begin(conn, statements)) {}
  ~Scope() { end_quietly(conn_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  const pg::Result& opened() const { return opened_; }

  void commit() { commit_after(""); }
  // Runs `statements` and commits in one round trip.
  void commit_after(std::string_view statements) {
    std::string script(statements);
    if (!script.empty()) script += ';';
    conn_.exec_script(script + "commit");
  }
  // A rollback whose failure passes up.
  void rollback() { conn_.exec("rollback"); }

 private:
  static pg::Result begin(pg::Connection& conn, std::string_view statements) {
    try {
      return conn.exec_script("begin;" + std::string(statements));
    } catch (...) {
      end_quietly(conn);
      throw;
    }
  }
  static void end_quietly(pg::Connection& conn) {
    if (!conn.is_open() || !conn.in_transaction()) return;
    try {
      conn.exec("rollback");
    } catch (const pg::Error&) {
    }
  }

  pg::Connection& conn_;
  pg::Result opened_;
};

}  // namespace quillfeed::transaction
