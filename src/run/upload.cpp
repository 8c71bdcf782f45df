#include "run/upload.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include "platform/random.h"
#include "platform/text.h"
#include "run/marker.h"
#include "run/transaction.h"
#include "snapshot/fingerprint.h"

namespace quillfeed::upload {
namespace {

// The copy stream is handed to the connection in pieces of about this size.
constexpr std::size_t CHUNK = 1 << 20;
constexpr std::size_t RETRY_ERROR_LIMIT = 70;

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
        char text[text::DOUBLE_TEXT];
        buffer_.append(text, text::write_double(text, sqlite3_column_double(row, column)));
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

std::string qualified(const std::string& schema, const std::string& name) {
  return pg::quote_ident(schema) + "." + pg::quote_ident(name);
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

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

std::int64_t write_stream(sqlite3_stmt* rows, const ChunkSink& sink) {
  sqlite3_reset(rows);
  CopyStream stream(sink, sqlite3_column_count(rows));
  std::int64_t count = 0;
  while (snapshot::step(rows)) {
    stream.write_row(rows);
    ++count;
  }
  stream.flush();
  return count;
}

namespace {

constexpr const char* DEADLOCK = "40P01";

// The swap holds the old tables to itself, so readers wait on it: should the
// line die inside it, the server ends the session soon instead of after the
// session's general bound.
constexpr const char* SWAP_IDLE_BOUND = "set local idle_in_transaction_session_timeout = '15s'";

bool lock_wait_failed(const pg::Error& e) {
  return e.sqlstate() == pg::LOCK_NOT_AVAILABLE || e.sqlstate() == DEADLOCK;
}

// A checked table that went since the labels were read, or that another
// session held for too long: the table is sent again.
bool gone_or_busy(const pg::Error& e) {
  return dynamic_cast<const pg::StatementError*>(&e) || lock_wait_failed(e);
}

std::string set_lock_timeout(std::chrono::milliseconds timeout) {
  return "set local lock_timeout = " + std::to_string(std::max<long long>(1, timeout.count()));
}

// The label names the transaction that copies the rows, taken inside it: every
// row it wrote shows that id as its xmin, and any row changed or added later
// carries another one.
constexpr const char* CURRENT_XID = "select (txid_current() % 4294967296)::text";

// The guard of a labelled table. Counting a table's rows to see that nobody
// wrote to it costs a scan per run that grows with the tenant; instead every
// table sent gets a statement trigger (after insert, update, delete and
// truncate, so it also fires for statements that touch no row) that removes
// the table's label, whoever writes: its function runs as the schema's owner.
// A table is then held while its label, columns and guard are in place, which
// the catalog tells in one query for all tables. The trigger is enabled
// always, so that it fires in replica sessions too, and a table that others
// inherit from is never counted as guarded (their rows read as its rows).
// The function's body is fixed and names no schema, so its source can be
// compared as it stands.
constexpr const char* GUARD = "qf_guard";
constexpr const char* GUARD_BODY =
    "begin execute format('comment on table %I.%I is null', tg_table_schema, tg_table_name); "
    "return null; end";
// after (not before, not instead of), for each statement, on insert, delete,
// update and truncate
constexpr int GUARD_TYPE = 4 | 8 | 16 | 32;

// Joins the comment of the table `c` as `d.description`, as
// obj_description(c.oid, 'pg_class') gives it, without a function call per row.
constexpr const char* LABEL_JOIN =
    "left join pg_catalog.pg_description d on d.objoid = c.oid "
    "and d.classoid = 'pg_catalog.pg_class'::regclass and d.objsubid = 0";

// True in SQL when the table `c` of the schema `n` is guarded.
std::string guarded_sql() {
  return "(exists (select 1 from pg_trigger t join pg_proc p on p.oid = t.tgfoid "
         "where t.tgrelid = c.oid and t.tgname = " +
         pg::quote_literal(GUARD) +
         " and t.tgenabled = 'A' and t.tgtype = " + std::to_string(GUARD_TYPE) +
         " and t.tgqual is null and t.tgnargs = 0 and t.tgattr::text = '' "
         "and p.pronamespace = n.oid and p.proname = " +
         pg::quote_literal(GUARD) +
         " and p.pronargs = 0 and p.prosecdef and p.proowner = c.relowner and p.prosrc = " +
         pg::quote_literal(GUARD_BODY) +
         ") and not exists (select 1 from pg_inherits i where i.inhparent = c.oid))";
}

// Puts the guard on `target` (schema-qualified, quoted).
std::string guard_statement(const std::string& schema, const std::string& target) {
  return "create trigger " + pg::quote_ident(GUARD) +
         " after insert or update or delete or truncate on " + target +
         " for each statement execute function " + pg::quote_ident(schema) + "." +
         pg::quote_ident(GUARD) + "();alter table " + target + " enable always trigger " +
         pg::quote_ident(GUARD);
}

// Makes the guard's function when the schema lacks it, under the schema's
// swap lock so that PCs of one tenant starting together do not collide.
void ensure_guard(pg::Connection& conn, const std::string& schema) {
  auto r = conn.exec(
      "select 1 from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
      "where n.nspname = $1 and p.proname = $2 and p.pronargs = 0 and p.prosecdef "
      "and p.prosrc = $3",
      {schema, std::string(GUARD), std::string(GUARD_BODY)});
  if (r.rows() > 0) return;
  transaction::Scope tx(conn, "select pg_advisory_xact_lock(1363542018, hashtext(" +
                                  pg::quote_literal(schema) + "))");
  tx.commit_after("create or replace function " + pg::quote_ident(schema) + "." +
                  pg::quote_ident(GUARD) +
                  "() returns trigger language plpgsql security definer "
                  "set search_path = pg_catalog, pg_temp as " +
                  pg::quote_literal(GUARD_BODY));
}

std::string label_statement(const std::string& target, const std::string& fingerprint,
                            std::int64_t rows, const std::string& xid) {
  return "comment on table " + target + " is " + pg::quote_literal(label(fingerprint, rows, xid));
}

// Creates, fills and labels the side table `side` in one transaction with the
// rows `rows` yields (a prepared statement over the snapshot; it is reset
// before each attempt) and returns the row count. `columns` are the names as
// the snapshot has them.
std::int64_t put(pg::Connection& conn, const std::string& schema, const std::string& table,
                 const std::string& side, const std::vector<std::string>& columns,
                 sqlite3_stmt* rows, const std::string& fingerprint, const Options& options,
                 std::int64_t& bytes) {
  const std::string target = qualified(schema, side);
  const std::string create = "create table " + target + " (" + column_list(columns) + ")";
  const std::string copy = "COPY " + target + " FROM STDIN WITH (FORMAT csv, NULL '')";

  for (int attempt = 1;; ++attempt) {
    try {
      // Three round trips a table, however far away the server is.
      transaction::Scope tx(conn, create + ";" + CURRENT_XID);
      const std::string xid = tx.opened().text(0, 0);
      const std::int64_t count = copy_rows(conn, copy, rows, bytes);
      tx.commit_after(label_statement(target, fingerprint, count, xid) + ";" +
                      guard_statement(schema, target));
      if (options.log) options.log("  uploaded " + table + ": " + std::to_string(count) + " rows");
      return count;
    } catch (const pg::ConnectionError&) {
      // The session is gone; only a new connection can go on.
      throw;
    } catch (const std::exception& e) {
      if (attempt >= ATTEMPTS) throw;
      if (options.log)
        options.log("  " + table + " failed (" +
                    text::cut(text::first_line(e.what()), RETRY_ERROR_LIMIT) + ") - retrying " +
                    std::to_string(attempt + 1) + "/" + std::to_string(ATTEMPTS));
      if (options.pause) options.pause(PAUSE_STEP * attempt);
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

std::string side_name(const RunInfo& run, std::size_t number) {
  return SIDE_PREFIX + std::to_string(run.id) + "_" + std::to_string(run.attempt) + "_" +
         std::to_string(number);
}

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

Held::Held(pg::Connection& conn, const std::string& schema, std::chrono::milliseconds lock_timeout)
    : conn_(conn), schema_(schema), lock_timeout_(lock_timeout) {
  // Dropped columns stay behind as remnants, and a type changed without a
  // rewrite keeps every row: either means the table is not ours as labelled.
  // Each table's label and guard are looked up once, not once per column.
  auto r = conn.exec(
      "with t as materialized (select c.oid, c.relname, coalesce(d.description, '') as label, " +
          guarded_sql() +
          " as guarded from pg_class c join pg_namespace n on n.oid = c.relnamespace " +
          LABEL_JOIN +
          " where n.nspname = $1 and c.relkind = 'r' and left(c.relname, length($2)) <> $2) "
          "select t.relname, t.label, a.attname, "
          "a.attisdropped or a.atttypid <> 'text'::regtype or a.atttypmod <> -1 "
          "or a.attcollation <> 'default'::regcollation, t.oid::text, t.guarded "
          "from t join pg_attribute a on a.attrelid = t.oid and a.attnum > 0 "
          "order by t.relname, a.attnum",
      {schema, std::string(SIDE_PREFIX)});
  for (int i = 0; i < r.rows(); ++i) {
    Entry& entry = tables_[r.text(i, 0)];
    if (entry.oid.empty()) {
      entry.oid = r.text(i, 4);
      entry.comment = r.text(i, 1);
      entry.guarded = r.text(i, 5) == "t";
      if (auto parts = parse_label(entry.comment))
        entry.label = Label{std::get<0>(*parts), std::get<1>(*parts), std::get<2>(*parts)};
    }
    if (r.text(i, 3) == "t")
      entry.plain = false;
    else
      entry.columns.push_back(r.text(i, 2));
  }
}

bool Held::intact(const std::string& name, Entry& entry) {
  if (entry.intact) return *entry.intact;
  // A guarded table still labelled has had no write since its upload.
  if (entry.guarded) return *(entry.intact = true);
  // Unknown while the folder is read without a connection: the files are read.
  if (!conn_.is_open()) return false;
  entry.intact = false;
  try {
    ensure_guard(conn_, schema_);
    const std::string target = qualified(schema_, name);
    // The lock keeps writers out from the scan to the guard; readers go on.
    transaction::Scope tx(conn_, set_lock_timeout(lock_timeout_) + ";lock table " + target +
                                     " in share row exclusive mode;" +
                                     "select c.oid::text || ' ' || "
                                     "coalesce(obj_description(c.oid, 'pg_class'), '') "
                                     "from pg_class c where c.oid = " +
                                     pg::quote_literal(target) + "::regclass");
    if (tx.opened().text(0, 0) != identity(name)) return false;
    auto r = conn_.exec(row_check(target, 1), {name, entry.label->xmin});
    if (r.text(0, 1) != std::to_string(entry.label->rows) || r.text(0, 2) != "0") return false;
    tx.commit_after(guard_statement(schema_, target));
    entry.guarded = true;
    entry.intact = true;
  } catch (const pg::Error& e) {
    // Dropped or changed since the labels were read, held by another session
    // for too long, or not the tenant's to guard: it is sent again.
    if (!gone_or_busy(e)) throw;
  }
  return *entry.intact;
}

std::string Held::identity(const std::string& name) const {
  const auto found = tables_.find(name);
  if (found == tables_.end()) return "";
  return found->second.oid + " " + found->second.comment;
}

bool Held::holds(const snapshot::TableInfo& table) {
  const auto found = tables_.find(table.name);
  if (found == tables_.end() || !found->second.label) return false;
  Entry& entry = found->second;
  return !table.fingerprint.empty() && entry.plain &&
         entry.label->fingerprint == table.fingerprint && entry.label->rows == table.rows &&
         fingerprint::of_columns(entry.columns) == table.columns && intact(table.name, entry);
}

namespace {

// A side table on its way into place.
struct Staged {
  std::string table;  // the raw table it replaces
  std::string side;
};

// Drops one table, waiting a bounded time for it; false when another
// session held it for longer.
bool drop_bounded(pg::Connection& conn, const std::string& target,
                  std::chrono::milliseconds lock_timeout) {
  transaction::Scope tx(conn);
  try {
    conn.exec(set_lock_timeout(lock_timeout));
    conn.exec("drop table if exists " + target);
  } catch (const pg::Error& e) {
    if (!lock_wait_failed(e)) throw;
    tx.rollback();
    return false;
  }
  tx.commit();
  return true;
}

// The lock a run holds while it uploads, keyed by its schema and marker row
// (ids wrap past 2^31, which only ever keeps a dead run's tables a while).
std::string run_lock(const char* function, const std::string& schema, std::int64_t id) {
  return std::string("select ") + function + "(hashtext('quillfeed run ' || " +
         pg::quote_literal(schema) + "), (" + std::to_string(id) + "::bigint % 2147483647)::int)";
}

// Drops the side tables no live run will swap in: those whose run no longer
// holds its lock (the run ended, or its session died), those of this run's
// earlier attempts, and those of runs older than the abandoned-run limit,
// which are taken to hang.
void drop_dead_sides(pg::Connection& conn, const std::string& schema, const RunInfo& run,
                     const Options& options) {
  const std::string own_run = SIDE_PREFIX + std::to_string(run.id) + "_";
  auto dead = conn.exec(
      "with side as (select c.relname, substring(c.relname from $3)::bigint as id "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = $1 and c.relkind = 'r' and c.relname ~ $3) "
      "select side.relname from side left join " +
          qualified(schema, "sync_marker") +
          " m on m.id = side.id "
          "where (left(side.relname, length($4)) = $4 and left(side.relname, length($5)) <> $5) "
          "or m.started_at < now() - ($2::text || ' minutes')::interval "
          "or not exists (select 1 from pg_locks l where l.locktype = 'advisory' and l.granted "
          "and l.database = (select oid from pg_database where datname = current_database()) "
          "and l.classid = hashtext('quillfeed run ' || $1)::oid "
          "and l.objid = ((side.id % 2147483647)::int)::oid and l.objsubid = 2) "
          "order by 1",
      {schema, std::to_string(run.abandoned_minutes),
       "^" + std::string(SIDE_PREFIX) + "([0-9]{1,18})_", own_run,
       own_run + std::to_string(run.attempt) + "_"});
  int dropped = 0;
  for (int i = 0; i < dead.rows(); ++i)
    if (drop_bounded(conn, qualified(schema, dead.text(i, 0)), options.lock_timeout)) ++dropped;
  if (dropped && options.log)
    options.log("  dropped " + std::to_string(dropped) + " side table(s) left by earlier runs");
}

// The run's tables are in place or dropped; a lock that cannot be given back
// goes with the session.
void release_run(pg::Connection& conn, const std::string& schema, const RunInfo& run) noexcept {
  try {
    conn.exec(run_lock("pg_advisory_unlock", schema, run.id));
  } catch (const std::exception&) {
  }
}

// After a failure on a live connection: this run's side tables go at once.
void drop_own_sides(pg::Connection& conn, const std::string& schema,
                    const std::vector<Staged>& staged, const Options& options) {
  for (const auto& s : staged) {
    try {
      drop_bounded(conn, qualified(schema, s.side), options.lock_timeout);
    } catch (const std::exception& e) {
      if (options.log)
        options.log("  this run's side tables were not dropped (" +
                    text::cut(text::first_line(e.what()), RETRY_ERROR_LIMIT) +
                    "); the next run drops them");
      return;
    }
  }
}

// `pause` and up to half again, so that PCs kept waiting together try apart.
std::chrono::milliseconds jittered(std::chrono::milliseconds pause) {
  return pause + std::chrono::milliseconds(static_cast<std::int64_t>(
                     static_cast<double>(pause.count()) / 2 * platform::random_unit()));
}

// A table this run found unchanged, and which table it was.
struct Kept {
  const snapshot::TableInfo* table;
  std::string identity;  // as Held::identity gave it
};

// The tables this run found unchanged must still be the very tables it
// checked, or the tenant would end with another run's content under this
// run's row.
void check_kept(pg::Connection& conn, const std::string& schema, const std::vector<Kept>& kept) {
  if (kept.empty()) return;
  std::string names = "{";
  for (const auto& k : kept) {
    if (names.size() > 1) names += ',';
    names += '"';
    for (char c : k.table->name) {
      if (c == '"' || c == '\\') names += '\\';
      names += c;
    }
    names += '"';
  }
  names += '}';
  auto r = conn.exec(
      "select c.relname, c.oid::text || ' ' || coalesce(d.description, ''), " + guarded_sql() +
          " from pg_class c join pg_namespace n on n.oid = c.relnamespace " + LABEL_JOIN +
          " where n.nspname = $1 and c.relkind = 'r' and c.relname = any($2::text[])",
      {schema, names});
  std::map<std::string, std::string> now;
  std::set<std::string> guarded;
  for (int i = 0; i < r.rows(); ++i) {
    now[r.text(i, 0)] = r.text(i, 1);
    if (r.text(i, 2) == "t") guarded.insert(r.text(i, 0));
  }
  // A write since the check removed the label, so the identity differs; a
  // guard gone since the check could hide one.
  for (const auto& k : kept)
    if (k.identity.empty() || now[k.table->name] != k.identity || !guarded.contains(k.table->name))
      throw TablesChanged("another upload replaced " + k.table->name + " during this run");
}

// Puts the side tables in place and sets the run's row done, in one
// transaction; true when they went in, false when a later run's upload was
// already in place.
bool swap_once(pg::Connection& conn, const std::string& schema, const RunInfo& run,
               const std::vector<Staged>& staged, const std::vector<Kept>& kept,
               const Totals& totals, const FinishFn& finish, const Options& options) {
  // Swaps of one tenant's PCs go one at a time, under the schema's lock.
  transaction::Scope tx(conn, set_lock_timeout(options.lock_timeout) + ";" + SWAP_IDLE_BOUND +
                                  ";select pg_advisory_xact_lock(1363542018, hashtext(" +
                                  pg::quote_literal(schema) + "));select max(id)::text from " +
                                  qualified(schema, "sync_marker") +
                                  " where status = 'done' and id > " + std::to_string(run.id));
  const auto& later = tx.opened();
  const bool superseded = later.get(0, 0).has_value();
  if (superseded) {
    for (const auto& s : staged) conn.exec("drop table if exists " + qualified(schema, s.side));
    if (finish) finish(totals);
    tx.commit();
    if (options.log)
      options.log("  the upload of a later run (row " + later.text(0, 0) +
                  ") is already in place; this run's tables were dropped");
    return false;
  }
  check_kept(conn, schema, kept);
  if (!staged.empty()) {
    std::string targets;
    for (const auto& s : staged)
      targets += (targets.empty() ? "" : ", ") + qualified(schema, s.table);
    std::string script = "drop table if exists " + targets;
    for (const auto& s : staged)
      script +=
          ";alter table " + qualified(schema, s.side) + " rename to " + pg::quote_ident(s.table);
    conn.exec_script(script);
  }
  if (options.checkpoint) options.checkpoint("swapping");
  if (finish) finish(totals);
  tx.commit();
  return true;
}

void swap(pg::Connection& conn, const std::string& schema, const RunInfo& run,
          const std::vector<Staged>& staged, const std::vector<Kept>& kept, const Totals& totals,
          const FinishFn& finish, const Options& options) {
  for (int attempt = 1;; ++attempt) {
    try {
      if (swap_once(conn, schema, run, staged, kept, totals, finish, options) && options.log)
        options.log("  " + std::to_string(staged.size()) + " table(s) put in place");
      return;
    } catch (const pg::Error& e) {
      if (!lock_wait_failed(e)) throw;
    }
    if (attempt >= options.swap_tries) throw TablesBusy();
    if (options.log)
      options.log("  the tenant's tables are in use by other sessions - trying again " +
                  std::to_string(attempt + 1) + "/" + std::to_string(options.swap_tries));
    if (options.pause) options.pause(jittered(options.swap_pause * attempt));
  }
}

}  // namespace

Totals upload(const snapshot::Snapshot& snapshot, pg::Connection& conn, const std::string& schema,
              const RunInfo& run, Held* held, const FinishFn& finish, const Options& options) {
  const LogFn& log = options.log;
  ensure_guard(conn, schema);
  conn.exec(run_lock("pg_advisory_lock", schema, run.id));
  drop_dead_sides(conn, schema, run, options);
  auto tables = snapshot.table_info();
  std::sort(tables.begin(), tables.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  Totals totals;
  std::vector<Staged> staged;
  std::vector<Kept> kept;
  try {
    for (const auto& table : tables) {
      if (held && held->holds(table)) {
        if (log) log("  unchanged " + table.name + ": " + std::to_string(table.rows) + " rows");
        totals.rows += table.rows;
        ++totals.tables;
        kept.push_back({&table, held->identity(table.name)});
        continue;
      }
      if (table.carried)
        throw std::logic_error(table.name + " was carried over but the tenant does not hold it");
      snapshot::Statement rows(snapshot.db(), "select * from " + snapshot::quoted(table.name));
      staged.push_back({table.name, side_name(run, staged.size() + 1)});
      totals.rows += put(conn, schema, table.name, staged.back().side, column_names(rows.get()),
                         rows.get(), table.fingerprint, options, totals.bytes);
      ++totals.tables;
      ++totals.sent;
      if (options.checkpoint) options.checkpoint("copied " + table.name);
    }
    if (log)
      log("  " + std::to_string(totals.sent) + " of " + std::to_string(totals.tables) +
          " tables sent, " + std::to_string(totals.tables - totals.sent) + " unchanged");
    if (log) log("  copy data sent: " + std::to_string(totals.bytes) + " bytes");
    swap(conn, schema, run, staged, kept, totals, finish, options);
  } catch (const pg::ConnectionError&) {
    throw;
  } catch (...) {
    drop_own_sides(conn, schema, staged, options);
    release_run(conn, schema, run);
    throw;
  }
  release_run(conn, schema, run);
  return totals;
}

}  // namespace quillfeed::upload
