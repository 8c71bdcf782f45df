// An explicit transaction on a connection that otherwise runs in autocommit.
#pragma once

#include "tenant/pg.h"

namespace quillfeed::transaction {

// Begun when made; commit() makes it take effect, and leaving it any other way
// rolls it back. A rollback that fails on the way out is ignored: the session
// is gone then, and the server has already dropped the transaction.
class Scope {
 public:
  explicit Scope(pg::Connection& conn) : conn_(conn) { conn_.exec("begin"); }
  ~Scope() {
    if (!open_ || !conn_.is_open()) return;
    try {
      conn_.exec("rollback");
    } catch (const pg::Error&) {
    }
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void commit() {
    open_ = false;
    conn_.exec("commit");
  }
  // A rollback whose failure passes up.
  void rollback() {
    open_ = false;
    conn_.exec("rollback");
  }

 private:
  pg::Connection& conn_;
  bool open_ = true;
};

}  // namespace quillfeed::transaction
