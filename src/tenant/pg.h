// A thin RAII layer over libpq: one connection, parameterised statements,
// COPY FROM STDIN, and failures split into the two kinds callers act on.
// Linux loads libpq when the first connection opens (see pg.cpp), so that the
// commands that never connect do not load it and the libraries it needs.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfeed::pg {

class Error : public std::runtime_error {
 public:
  Error(const std::string& what, std::string sqlstate)
      : std::runtime_error(what), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// The connection failed to open, was lost, or the server ended it (SQLSTATE
// classes 08, 40, 53, 54, 55, 57, 58): the connection is no longer usable.
class ConnectionError : public Error {
  using Error::Error;
};

// The server, or a pooler in front of it, answered and then refused or ended
// the login: too many clients, a queue time-out, a rejected password. Unlike a
// server that could not be reached at all, it is there and speaking.
class RefusedLogin : public ConnectionError {
  using ConnectionError::ConnectionError;
};

// libpq itself could not be loaded (Linux loads it when the first connection
// opens): nothing was tried, and trying again will not help.
class ClientMissing : public ConnectionError {
  using ConnectionError::ConnectionError;
};

// The connection parameters themselves are unusable (a malformed address): no
// connection was attempted.
class ParameterError : public Error {
  using Error::Error;
};

// One statement failed; the connection itself is still usable.
class StatementError : public Error {
  using Error::Error;
};

// A bound value; nullopt is SQL NULL. Values are sent as text.
using Param = std::optional<std::string>;

// libpq keyword parameters (host, port, user, password, dbname, sslmode, ...).
using Parameters = std::vector<std::pair<std::string, std::string>>;

// What a connection that insists on TLS reports when the server declines it.
inline constexpr const char* NO_TLS_MESSAGE =
    "the database server does not offer an encrypted connection";

class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}

  int rows() const;
  int columns() const;
  std::string column_name(int column) const;
  bool is_null(int row, int column) const;
  // The text of a cell, or nullopt for NULL. The view lives as long as the Result.
  std::optional<std::string_view> get(int row, int column) const;
  // The text of a cell, "" for NULL.
  std::string text(int row, int column) const;
  // The number of rows the command changed, as the server counted them; "" for
  // a command that counts none.
  std::string rows_changed() const;
  PGresult* raw() const { return result_.get(); }

 private:
  struct Clear {
    void operator()(PGresult* result) const;
  };
  std::unique_ptr<PGresult, Clear> result_;
};

class Connection {
 public:
  // Opens a connection from keyword parameters alone, so no error text can
  // carry the password. Throws RefusedLogin when the server answered (asked for
  // a password or sent its own error) and refused, ConnectionError when it
  // could not be reached (with NO_TLS_MESSAGE when TLS was required and
  // refused). Error texts are the server's reasons without libpq's
  // "connection to server at ..." prefix. Throws ClientMissing, naming the
  // library, when libpq cannot be loaded.
  static Connection open(const Parameters& params);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs one statement with $1.. bound to params (every statement commits on its
  // own unless the caller opened a transaction). Throws ConnectionError or
  // StatementError.
  Result exec(std::string_view sql, const std::vector<Param>& params = {});

  // The same in two halves, for a statement the server may work on while the
  // caller does something else: send() returns once it is sent, receive()
  // waits for its result. Nothing else may run on the connection in between.
  void send(std::string_view sql, const std::vector<Param>& params = {});
  Result receive();

  // Runs a text of several statements without parameters in one round trip
  // and returns the last one's result. Outside an explicit transaction the
  // server runs them as one implicit transaction, so they all take effect or
  // none does; a failure skips the statements after it.
  Result exec_script(std::string_view sql);

  // COPY ... FROM STDIN: start with the COPY statement, feed data in chunks,
  // then finish. A failure anywhere throws; the server's error for the data
  // arrives from finish().
  void copy_begin(std::string_view copy_sql);
  void copy_put(std::string_view chunk);
  void copy_end();
  // Ends a COPY without committing its data (the server rolls it back); for
  // when the data source itself failed. Never throws.
  void copy_abort(std::string_view reason) noexcept;

  bool is_open() const;
  // True while an explicit transaction is open on the session, failed or not.
  bool in_transaction() const;
  PGconn* raw() const { return conn_.get(); }
  void close() { conn_.reset(); }

 private:
  struct Finish {
    void operator()(PGconn* conn) const;
  };
  explicit Connection(PGconn* conn) : conn_(conn) {}
  [[noreturn]] void fail(PGresult* result) const;
  void check_copy_result();

  std::unique_ptr<PGconn, Finish> conn_;
};

// A SQL identifier quoted by the standard rule: in double quotes, inner quotes doubled.
std::string quote_ident(std::string_view name);

// A SQL string literal by the standard rule (standard_conforming_strings, on
// since PostgreSQL 9.1): in single quotes, inner quotes doubled. For the few
// statements that take no parameters.
std::string quote_literal(std::string_view text);

// The server could not take a lock within lock_timeout.
inline constexpr const char* LOCK_NOT_AVAILABLE = "55P03";

}  // namespace quillfeed::pg
