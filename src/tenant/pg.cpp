#include "tenant/pg.h"

#include <regex>

#include "platform/platform.h"
#include "platform/text.h"

namespace quillfeed::pg {
namespace {

// The libpq functions this layer calls, reached through one table.
#define QF_LIBPQ_FUNCTIONS(F) \
  F(PQclear)                  \
  F(PQcmdTuples)              \
  F(PQconnectdbParams)        \
  F(PQconnectionUsedPassword) \
  F(PQerrorMessage)           \
  F(PQexec)                   \
  F(PQexecParams)             \
  F(PQfinish)                 \
  F(PQfname)                  \
  F(PQgetResult)              \
  F(PQgetisnull)              \
  F(PQgetlength)              \
  F(PQgetvalue)               \
  F(PQnfields)                \
  F(PQntuples)                \
  F(PQputCopyData)            \
  F(PQputCopyEnd)             \
  F(PQresultErrorField)       \
  F(PQresultErrorMessage)     \
  F(PQresultStatus)           \
  F(PQsendQueryParams)        \
  F(PQsetNoticeProcessor)     \
  F(PQstatus)                 \
  F(PQtransactionStatus)

struct Libpq {
#define QF_MEMBER(name) decltype(&::name) name;
  QF_LIBPQ_FUNCTIONS(QF_MEMBER)
#undef QF_MEMBER
};

Libpq load_libpq() {
  Libpq api;
#ifdef _WIN32
  // Windows links libpq: its DLL ships beside the agent.
#define QF_BIND(name) api.name = &::name;
#else
  const platform::SharedLibrary library("libpq.so.5");
#define QF_BIND(name) api.name = reinterpret_cast<decltype(&::name)>(library.function(#name));
#endif
  QF_LIBPQ_FUNCTIONS(QF_BIND)
#undef QF_BIND
  return api;
}

// libpq, loaded by the first call (from Connection::open: every other call
// needs a connection or a result of one). A failed load throws and is tried
// again by the next call.
const Libpq& pq() {
  static const Libpq api = load_libpq();
  return api;
}

// libpq's messages end with a line break.
std::string trimmed_message(const char* text) {
  return std::string(text::trim(text ? text : "", " \n"));
}

// True for the SQLSTATE classes that mean the session cannot go on.
bool is_connection_state(std::string_view sqlstate) {
  if (sqlstate.size() < 2) return false;
  static constexpr std::string_view kClasses[] = {"08", "40", "53", "54", "55", "57", "58"};
  for (auto c : kClasses)
    if (sqlstate.substr(0, 2) == c) return true;
  return false;
}

// libpq's words when the server answered the TLS request with a refusal.
bool refused_tls(const std::string& message) {
  return message.find("server does not support SSL") != std::string::npos;
}

// Whether libpq's text (without its address prefixes) holds a message the
// server sent: libpq writes those with their severity first on a line.
bool has_server_message(const std::string& message) {
  static const std::regex SEVERITY(R"((^|\n)(FATAL|ERROR|PANIC):  )");
  return std::regex_search(message, SEVERITY);
}

// libpq's error text without the "connection to server at "...", port N
// failed: " that it puts before each address's reason.
std::string without_address_prefix(std::string_view message) {
  static const std::regex PREFIX(
      R"(connection to server (at|on socket) "[^"\n]*"( \([^)\n]*\))?(, port [0-9]+)? failed: )");
  return std::regex_replace(std::string(message), PREFIX, "");
}

}  // namespace

void Result::Clear::operator()(PGresult* result) const { pq().PQclear(result); }
void Connection::Finish::operator()(PGconn* conn) const { pq().PQfinish(conn); }

int Result::rows() const { return pq().PQntuples(result_.get()); }
int Result::columns() const { return pq().PQnfields(result_.get()); }
std::string Result::column_name(int column) const { return pq().PQfname(result_.get(), column); }

bool Result::is_null(int row, int column) const {
  return pq().PQgetisnull(result_.get(), row, column);
}

std::string Result::rows_changed() const { return pq().PQcmdTuples(result_.get()); }

std::optional<std::string_view> Result::get(int row, int column) const {
  if (pq().PQgetisnull(result_.get(), row, column)) return std::nullopt;
  return std::string_view(pq().PQgetvalue(result_.get(), row, column),
                          pq().PQgetlength(result_.get(), row, column));
}

std::string Result::text(int row, int column) const {
  auto v = get(row, column);
  return v ? std::string(*v) : std::string();
}

Connection Connection::open(const Parameters& params) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  try {
    pq();
  } catch (const platform::OsError& e) {
    throw ClientMissing(e.what(), "08001");
  }
  // expand_dbname=0: a "dbname" is a database name, never parsed as an address.
  Connection c(pq().PQconnectdbParams(keys.data(), values.data(), 0));
  if (!c.conn_) throw ConnectionError("out of memory opening a connection", "");
  // Server notices ("already exists, skipping") are not errors and have no
  // reader here: without this libpq prints them on stderr.
  pq().PQsetNoticeProcessor(
      c.conn_.get(), [](void*, const char*) {}, nullptr);
  if (pq().PQstatus(c.conn_.get()) != CONNECTION_OK) {
    const std::string raw = trimmed_message(pq().PQerrorMessage(c.conn_.get()));
    if (refused_tls(raw)) throw ConnectionError(NO_TLS_MESSAGE, "08001");
    const std::string message = without_address_prefix(raw);
    // A server that asked for a password, or sent an error of its own, was
    // reached: what stopped the login was its answer, not the network.
    if (pq().PQconnectionUsedPassword(c.conn_.get()) || has_server_message(message)) {
      static const std::regex SEVERITY(R"((^|\n)FATAL:  )");
      throw RefusedLogin(std::regex_replace(message, SEVERITY, "$1"), "08004");
    }
    throw ConnectionError(message, "08001");
  }
  return c;
}

bool Connection::is_open() const { return conn_ && pq().PQstatus(conn_.get()) == CONNECTION_OK; }

bool Connection::in_transaction() const {
  if (!conn_) return false;
  const auto status = pq().PQtransactionStatus(conn_.get());
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

namespace {

// The parameters as libpq takes them: a text pointer each, null for NULL.
std::vector<const char*> pointers(const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  return values;
}

}  // namespace

void Connection::fail(PGresult* result) const {
  std::string state;
  std::string message;
  if (result) {
    const char* s = pq().PQresultErrorField(result, PG_DIAG_SQLSTATE);
    state = s ? s : "";
    message = without_address_prefix(trimmed_message(pq().PQresultErrorMessage(result)));
    pq().PQclear(result);
  }
  // A server or pooler that ends the session sends its reason as a FATAL
  // before closing; libpq keeps that in the connection's text, while the
  // result may only say that the socket closed.
  const std::string connection_text =
      without_address_prefix(trimmed_message(conn_ ? pq().PQerrorMessage(conn_.get()) : ""));
  const bool lost = !conn_ || pq().PQstatus(conn_.get()) != CONNECTION_OK;
  if (message.empty() ||
      (lost && has_server_message(connection_text) && !has_server_message(message)))
    message = connection_text;
  if (message.empty()) message = "the connection is closed";
  if (lost || is_connection_state(state) || state.empty()) throw ConnectionError(message, state);
  throw StatementError(message, state);
}

Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  if (!conn_) fail(nullptr);
  std::string text(sql);
  const auto values = pointers(params);
  PGresult* r = pq().PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()),
                                  nullptr, values.data(), nullptr, nullptr, 0);
  auto status = r ? pq().PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Result(r);
  if (status == PGRES_COPY_IN) {
    // A COPY must go through copy_begin; end it cleanly so the session stays usable.
    pq().PQclear(r);
    pq().PQputCopyEnd(conn_.get(), "COPY must use copy_begin");
    check_copy_result();
  }
  fail(r);
}

void Connection::send(std::string_view sql, const std::vector<Param>& params) {
  if (!conn_) fail(nullptr);
  std::string text(sql);
  const auto values = pointers(params);
  if (!pq().PQsendQueryParams(conn_.get(), text.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0))
    fail(nullptr);
}

Result Connection::receive() {
  if (!conn_) fail(nullptr);
  // The statement's own result, then the null that ends the exchange.
  PGresult* first = pq().PQgetResult(conn_.get());
  while (PGresult* extra = pq().PQgetResult(conn_.get())) pq().PQclear(extra);
  auto status = first ? pq().PQresultStatus(first) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Result(first);
  fail(first);
}

Result Connection::exec_script(std::string_view sql) {
  if (!conn_) fail(nullptr);
  std::string text(sql);
  PGresult* r = pq().PQexec(conn_.get(), text.c_str());
  const auto status = r ? pq().PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Result(r);
  fail(r);
}

void Connection::copy_begin(std::string_view copy_sql) {
  if (!conn_) fail(nullptr);
  std::string text(copy_sql);
  PGresult* r = pq().PQexec(conn_.get(), text.c_str());
  if (r && pq().PQresultStatus(r) == PGRES_COPY_IN) {
    pq().PQclear(r);
    return;
  }
  fail(r);
}

void Connection::copy_put(std::string_view chunk) {
  // libpq sends at most 64 KiB per socket write on Windows, and after every
  // write that leaves data behind it also reads the socket and waits for it
  // (two more round trips to the system each time, and under Wine each one
  // goes through its server). A data message of exactly 64 KiB with its
  // 5-byte header goes out in one write with neither.
  constexpr std::size_t PIECE = (std::size_t{1} << 16) - 5;
  while (!chunk.empty()) {
    const auto piece = chunk.substr(0, PIECE);
    chunk.remove_prefix(piece.size());
    if (pq().PQputCopyData(conn_.get(), piece.data(), static_cast<int>(piece.size())) != 1) {
      // The server may already have rejected the data; its error is the useful one.
      check_copy_result();
      fail(nullptr);
    }
  }
}

void Connection::copy_end() {
  if (pq().PQputCopyEnd(conn_.get(), nullptr) != 1) fail(nullptr);
  check_copy_result();
}

void Connection::copy_abort(std::string_view reason) noexcept {
  if (!conn_) return;
  std::string text(reason);
  pq().PQputCopyEnd(conn_.get(), text.c_str());
  while (PGresult* r = pq().PQgetResult(conn_.get())) pq().PQclear(r);
}

void Connection::check_copy_result() {
  PGresult* failed = nullptr;
  while (PGresult* r = pq().PQgetResult(conn_.get())) {
    auto status = pq().PQresultStatus(r);
    if (status == PGRES_COPY_IN) {
      // Still in COPY after an error on our side: abandon it.
      pq().PQclear(r);
      pq().PQputCopyEnd(conn_.get(), "aborted");
      continue;
    }
    if (status != PGRES_COMMAND_OK && !failed) {
      failed = r;
      continue;
    }
    pq().PQclear(r);
  }
  if (failed) fail(failed);
  if (pq().PQstatus(conn_.get()) != CONNECTION_OK) fail(nullptr);
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quillfeed::pg
