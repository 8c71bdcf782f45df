#include "run/upload.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iostream>
#include <memory>
#include <regex>
#include <string_view>
#include <thread>
#include <tuple>

#include "run/marker.h"
#include "snapshot/fingerprint.h"

namespace quillfeed::upload {
namespace {

// The copy stream is handed to the connection in pieces of about this size.
constexpr std::size_t CHUNK = 1 << 20;
constexpr std::size_t RETRY_ERROR_LIMIT = 70;

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw SnapshotError(std::string("snapshot: ") + sqlite3_errmsg(db));
  }
  return Statement(stmt, sqlite3_finalize);
}

// Steps to the next row; false at the end.
bool step(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SnapshotError(std::string("snapshot: ") + sqlite3_errmsg(sqlite3_db_handle(stmt)));
}

std::string sqlite_ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

constexpr std::array<bool, 256> NEEDS_QUOTES = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {',', '"', '\r', '\n'}) table[c] = true;
  return table;
}();

bool needs_quotes(std::string_view text) {
  for (unsigned char c : text)
    if (NEEDS_QUOTES[c]) return true;
  return false;
}

// Room for the longest text put_double writes ("-2.2250738585072014e-308").
constexpr std::size_t DOUBLE_TEXT = 32;

// Writes the shortest round-trip text of `value` at `out`; returns its end.
char* put_double(char* out, double value) {
  const auto copy = [&](std::string_view text) { return std::copy(text.begin(), text.end(), out); };
  if (std::isnan(value)) return copy("nan");
  if (std::isinf(value)) return copy(value < 0 ? "-inf" : "inf");
  // The shortest round-trip digits, as [-]d.ddde±XX.
  char sci[DOUBLE_TEXT];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const std::string_view text(sci, end - sci);
  const auto e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), end, exponent);
  if (exponent < -4 || exponent >= 16) return copy(text);

  // Plain notation: the digits with the point moved, ".0" after whole numbers.
  if (text[0] == '-') *out++ = '-';
  char digits[DOUBLE_TEXT];
  int count = 0;
  for (char c : text.substr(text[0] == '-', e - (text[0] == '-')))
    if (c != '.') digits[count++] = c;
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    return std::copy(digits, digits + count, out);
  }
  if (point >= count) {
    out = std::copy(digits, digits + count, out);
    out = std::fill_n(out, point - count, '0');
    return copy(".0");
  }
  out = std::copy(digits, digits + point, out);
  *out++ = '.';
  return std::copy(digits + point, digits + count, out);
}

// Builds the CSV copy stream of one table and hands it on in chunks while it
// grows.
class CopyStream {
 public:
  CopyStream(const ChunkSink& sink, int columns) : sink_(sink), columns_(columns) {
    buffer_.reserve(CHUNK + CHUNK / 4);
  }

  void write_row(sqlite3_stmt* row) {
    if (columns_ == 1) {
      write_single(row);
    } else {
      for (int i = 0; i < columns_; ++i) {
        if (i) buffer_ += ',';
        write_value(row, i);
      }
    }
    buffer_ += "\r\n";
    if (buffer_.size() >= CHUNK) flush();
  }

  void flush() {
    if (buffer_.empty()) return;
    sink_(buffer_);
    buffer_.clear();
  }

 private:
  // The server reads an unquoted empty field as NULL, and a lone \. line as
  // the end of the data; a single column must quote both.
  void write_single(sqlite3_stmt* row) {
    const int type = sqlite3_column_type(row, 0);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      const auto text = text_of(row, 0, type);
      if (text.empty() || text == "\\.") {
        buffer_ += '"';
        buffer_ += text;
        buffer_ += '"';
        return;
      }
    } else if (type == SQLITE_NULL) {
      buffer_ += "\"\"";
      return;
    }
    write_value(row, 0);
  }

  void write_value(sqlite3_stmt* row, int column) {
    const int type = sqlite3_column_type(row, column);
    switch (type) {
      case SQLITE_NULL:
        return;
      case SQLITE_INTEGER: {
        char digits[24];
        auto [end, ec] =
            std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(row, column));
        buffer_.append(digits, end);
        return;
      }
      case SQLITE_FLOAT: {
        char text[DOUBLE_TEXT];
        buffer_.append(text, put_double(text, sqlite3_column_double(row, column)));
        return;
      }
      default:
        write_text(text_of(row, column, type));
    }
  }

  void write_text(std::string_view text) {
    if (!needs_quotes(text)) {
      buffer_ += text;
      return;
    }
    buffer_ += '"';
    for (char c : text) {
      if (c == '"') buffer_ += '"';
      buffer_ += c;
    }
    buffer_ += '"';
  }

  // The server's text cannot hold U+0000, which raw bytes read as Latin-1
  // bring along (a photo, a digest): it is left out rather than failing the
  // whole table.
  std::string_view text_of(sqlite3_stmt* row, int column, int type) {
    const void* data = type == SQLITE_BLOB
                           ? sqlite3_column_blob(row, column)
                           : static_cast<const void*>(sqlite3_column_text(row, column));
    std::string_view text(static_cast<const char*>(data),
                          static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
    if (text.find('\0') == std::string_view::npos) return text;
    without_nul_.clear();
    for (char c : text)
      if (c != '\0') without_nul_ += c;
    return without_nul_;
  }

  const ChunkSink& sink_;
  const int columns_;
  std::string buffer_;
  std::string without_nul_;
};

// Sends the copy statement and streams every row of `rows`; returns the count
// and adds the bytes of copy data sent to `bytes`.
std::int64_t copy_rows(pg::Connection& conn, const std::string& copy_sql, sqlite3_stmt* rows,
                       std::int64_t& bytes) {
  conn.copy_begin(copy_sql);
  std::int64_t count = 0;
  try {
    count = write_stream(rows, [&](std::string_view chunk) {
      conn.copy_put(chunk);
      bytes += static_cast<std::int64_t>(chunk.size());
    });
  } catch (const pg::Error&) {
    throw;
  } catch (const std::exception& e) {
    conn.copy_abort(e.what());
    throw;
  }
  conn.copy_end();
  return count;
}

// The connection is normally in autocommit, where each statement has already
// taken effect; these only act when the caller opened a transaction.
bool in_transaction(pg::Connection& conn) {
  const auto status = PQtransactionStatus(conn.raw());
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

void commit(pg::Connection& conn) {
  if (in_transaction(conn)) conn.exec("commit");
}

void rollback(pg::Connection& conn) {
  if (in_transaction(conn)) conn.exec("rollback");
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string list;
  for (const auto& column : columns) {
    if (!list.empty()) list += ", ";
    std::string bare;
    for (char c : column)
      if (c != '"') bare += c;
    list += pg::quote_ident(bare) + " text";
  }
  return list;
}

}  // namespace

void print_line(const std::string& line) { std::cout << line << std::endl; }

void sleep_for(std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }

std::string format_double(double value) {
  char text[DOUBLE_TEXT];
  return std::string(text, put_double(text, value));
}

std::int64_t write_stream(sqlite3_stmt* rows, const ChunkSink& sink) {
  sqlite3_reset(rows);
  CopyStream stream(sink, sqlite3_column_count(rows));
  std::int64_t count = 0;
  while (step(rows)) {
    stream.write_row(rows);
    ++count;
  }
  stream.flush();
  return count;
}

namespace {

// The label names the transaction that copied the rows: any row changed or
// added later carries another one.
void label_table(pg::Connection& conn, const std::string& target, const std::string& fingerprint,
                 std::int64_t rows) {
  auto first = conn.exec("select xmin::text from " + target + " limit 1");
  const std::string xmin = first.rows() > 0 ? first.text(0, 0) : "";
  std::string text = label(fingerprint, rows, xmin);
  std::string literal = "'";
  for (char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
  conn.exec("comment on table " + target + " is " + literal + "'");
}

// Replaces one table with the rows `rows` yields (a prepared statement over
// the snapshot; it is reset before each attempt) and returns the row count.
// `columns` are the names as the snapshot has them.
// With a fingerprint the table is labelled with it once its rows are in.
std::int64_t put(pg::Connection& conn, const std::string& schema, const std::string& table,
                 const std::vector<std::string>& columns, sqlite3_stmt* rows, const LogFn& log,
                 int attempts, const PauseFn& pause, std::int64_t& bytes,
                 const std::string* fingerprint = nullptr) {
  const std::string target = pg::quote_ident(schema) + "." + pg::quote_ident(table);
  const std::string drop = "drop table if exists " + target;
  const std::string create = "create table " + target + " (" + column_list(columns) + ")";
  const std::string copy = "COPY " + target + " FROM STDIN WITH (FORMAT csv, NULL '')";

  for (int attempt = 1;; ++attempt) {
    try {
      conn.exec(drop);
      conn.exec(create);
      const std::int64_t count = copy_rows(conn, copy, rows, bytes);
      if (fingerprint) label_table(conn, target, *fingerprint, count);
      commit(conn);
      if (log) log("  uploaded " + table + ": " + std::to_string(count) + " rows");
      return count;
    } catch (const pg::ConnectionError&) {
      // The session is gone; only a new connection can go on.
      throw;
    } catch (const std::exception& e) {
      rollback(conn);
      if (attempt >= attempts) throw;
      if (log)
        log("  " + table + " failed (" + marker::cut(first_line(e.what()), RETRY_ERROR_LIMIT) +
            ") - retrying " + std::to_string(attempt + 1) + "/" + std::to_string(attempts));
      if (pause) pause(PAUSE_STEP * attempt);
    }
  }
}

std::vector<std::string> column_names(sqlite3_stmt* rows) {
  std::vector<std::string> columns;
  for (int i = 0; i < sqlite3_column_count(rows); ++i)
    columns.emplace_back(sqlite3_column_name(rows, i));
  return columns;
}

}  // namespace

std::string label(const std::string& fingerprint, std::int64_t rows, const std::string& xmin) {
  return "quillfeed content=" + fingerprint + " rows=" + std::to_string(rows) + " xmin=" + xmin;
}

namespace {

// The label's parts, or nothing for a comment that is not a label.
std::optional<std::tuple<std::string, std::int64_t, std::string>> parse_label(
    const std::string& text) {
  static const std::regex shape("quillfeed content=(\\S+) rows=([0-9]{1,18}) xmin=([0-9]{1,10})");
  std::smatch part;
  if (!std::regex_match(text, part, shape)) return std::nullopt;
  return std::tuple{part[1].str(), std::stoll(part[2].str()), part[3].str()};
}

std::string row_check(const std::string& target, int first_param) {
  return "select $" + std::to_string(first_param) +
         "::text, count(*), count(*) filter (where xmin <> $" + std::to_string(first_param + 1) +
         "::xid) from " + target;
}

}  // namespace

Held::Held(pg::Connection& conn, const std::string& schema) : conn_(conn), schema_(schema) {
  auto r = conn.exec(
      "select c.relname, coalesce(obj_description(c.oid, 'pg_class'), ''), a.attname "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped "
      "where n.nspname = $1 and c.relkind = 'r' order by c.relname, a.attnum",
      {schema});
  for (int i = 0; i < r.rows(); ++i) {
    Entry& entry = tables_[r.text(i, 0)];
    if (entry.columns.empty())
      if (auto parts = parse_label(r.text(i, 1)))
        entry.label = Label{std::get<0>(*parts), std::get<1>(*parts), std::get<2>(*parts)};
    entry.columns.push_back(r.text(i, 2));
  }
}

Held::~Held() {
  try {
    collect();
  } catch (const std::exception&) {
    // The caller is already on its way out with its own error.
  }
}

void Held::check_ahead(const std::vector<reader::TableInfo>& tables) {
  collect();
  std::string sql;
  std::vector<pg::Param> params;
  for (const auto& table : tables) {
    auto found = tables_.find(table.name);
    if (found == tables_.end() || !found->second.label || found->second.intact) continue;
    if (std::find(checking_.begin(), checking_.end(), table.name) != checking_.end()) continue;
    sql += (sql.empty() ? "" : " union all ") +
           row_check(pg::quote_ident(schema_) + "." + pg::quote_ident(table.name),
                     static_cast<int>(params.size()) + 1);
    params.push_back(table.name);
    params.push_back(found->second.label->xmin);
    checking_.push_back(table.name);
  }
  if (!sql.empty()) conn_.send(sql, params);
}

void Held::collect() {
  if (checking_.empty()) return;
  checking_.clear();
  try {
    auto r = conn_.receive();
    for (int i = 0; i < r.rows(); ++i) {
      Entry& entry = tables_[r.text(i, 0)];
      entry.intact =
          entry.label && r.text(i, 1) == std::to_string(entry.label->rows) && r.text(i, 2) == "0";
    }
  } catch (const pg::StatementError&) {
    // A table went since the labels were read: each is checked on its own.
  }
}

bool Held::intact(const std::string& name, Entry& entry) {
  collect();
  if (entry.intact) return *entry.intact;
  entry.intact = false;
  try {
    auto r = conn_.exec(row_check(pg::quote_ident(schema_) + "." + pg::quote_ident(name), 1),
                        {name, entry.label->xmin});
    entry.intact = r.text(0, 1) == std::to_string(entry.label->rows) && r.text(0, 2) == "0";
  } catch (const pg::StatementError&) {
    // Dropped or changed since the labels were read: it is sent again.
  }
  return *entry.intact;
}

bool Held::holds(const reader::TableInfo& table) {
  collect();
  const auto found = tables_.find(table.name);
  if (found == tables_.end() || !found->second.label) return false;
  Entry& entry = found->second;
  return !table.fingerprint.empty() && entry.label->fingerprint == table.fingerprint &&
         entry.label->rows == table.rows &&
         fingerprint::of_columns(entry.columns) == table.columns && intact(table.name, entry);
}

Totals upload(const reader::Snapshot& snapshot, pg::Connection& conn, const std::string& schema,
              Held* held, const LogFn& log, const PauseFn& pause) {
  auto tables = snapshot.table_info();
  std::sort(tables.begin(), tables.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  Totals totals;
  for (const auto& table : tables) {
    if (held && held->holds(table)) {
      if (log) log("  unchanged " + table.name + ": " + std::to_string(table.rows) + " rows");
      totals.rows += table.rows;
      ++totals.tables;
      continue;
    }
    if (table.carried)
      throw std::logic_error(table.name + " was carried over but the tenant does not hold it");
    auto rows = prepare(snapshot.db(), "select * from " + sqlite_ident(table.name));
    totals.rows += put(conn, schema, table.name, column_names(rows.get()), rows.get(), log,
                       ATTEMPTS, pause, totals.bytes, &table.fingerprint);
    ++totals.tables;
    ++totals.sent;
  }
  if (log)
    log("  " + std::to_string(totals.sent) + " of " + std::to_string(totals.tables) +
        " tables sent, " + std::to_string(totals.tables - totals.sent) + " unchanged");
  if (log) log("  copy data sent: " + std::to_string(totals.bytes) + " bytes");
  return totals;
}

Totals upload(sqlite3* snapshot, pg::Connection& conn, const std::string& schema, const LogFn& log,
              const PauseFn& pause) {
  std::vector<std::string> tables;
  {
    // BINARY collation: byte order, capitals first.
    auto names = prepare(snapshot,
                         "select name from sqlite_master where type = 'table' "
                         "and name not like 'sqlite_%' order by name");
    while (step(names.get()))
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(names.get(), 0)));
  }
  Totals totals;
  for (const auto& table : tables) {
    auto rows = prepare(snapshot, "select * from " + sqlite_ident(table));
    totals.rows += put(conn, schema, table, column_names(rows.get()), rows.get(), log, ATTEMPTS,
                       pause, totals.bytes);
    ++totals.tables;
    ++totals.sent;
  }
  return totals;
}

}  // namespace quillfeed::upload
