/*
 * Implements the sync_marker operations. ensure creates or migrates the table under a per-schema
 * advisory lock, and the writers insert or update rows with parameterised statements. latest reads
 * the newest row back through read_row. The server's text output is parsed by small hand-written
 * readers for dates, ISO timestamps with offsets, and integers; a value the table never holds
 * raises std::runtime_error naming the column and the value. Timestamp keeps the UTC instant plus
 * the delivered offset, so text() can reproduce the server's wall clock and on_this_pc() can swap
 * in this PC's offset.
 */
#include "run/marker.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/text.h"
#include "run/transaction.h"

namespace quillfeed::marker {
namespace {

using namespace std::chrono;

// Both statements use "if not exists", so running the script against a table that already has them
// changes nothing; rows is double-quoted here and in every statement that names it.
constexpr const char* DEFINITION =
    "create table if not exists sync_marker ("
    " id bigserial primary key,"
    " started_at timestamptz not null default now(),"
    " finished_at timestamptz,"
    " status text not null constraint sync_marker_status_check"
    "  check (status in ('running', 'done', 'failed', 'skipped')),"
    " data_to date,"
    " tables integer,"
    " \"rows\" bigint,"
    " agent_version text,"
    " host text,"
    " error text);"
    "create index if not exists sync_marker_done_idx on sync_marker (status, id desc)";

// What of the table is in place: the table, its index, and the status check's
// definition ("" when there is none).
constexpr const char* LAYOUT =
    "select to_regclass('sync_marker') is not null,"
    " to_regclass('sync_marker_done_idx') is not null,"
    " coalesce((select pg_get_constraintdef(oid) from pg_constraint"
    "  where conname = 'sync_marker_status_check'"
    "  and conrelid = to_regclass('sync_marker')), '')";

// Several PCs of one tenant may make or change the table at the same moment;
// the catalog's own checks do not stop two sessions creating it at once, so
// each does its check and change under this tenant's lock.
constexpr const char* SCHEMA_LOCK =
    "select pg_advisory_xact_lock(1363542017, hashtext(current_schema()))";

// Tables made by earlier agents allow only three statuses; both statements run
// in one transaction, so the table is never left without its check.
// The change needs the table to itself, so it waits only briefly for readers
// (the transformer, a status window) and is otherwise left to a later run.
// Another PC holds the tenant's lock only for a moment, unless its line
// died inside the transaction; then this run gives up rather than wait for
// the server to end that session.
constexpr const char* ENSURE_LOCK_TIMEOUT = "set local lock_timeout = '30s'";

// Set with local, so this limit ends with the migration's transaction and later autocommit
// statements keep the session's own setting.
constexpr const char* MIGRATION_LOCK_TIMEOUT = "set local lock_timeout = '2s'";
// The drop and the add are sent as one script inside the migration transaction; "if exists" lets
// the drop succeed whether or not an older check is present.
constexpr const char* MIGRATION =
    "alter table sync_marker drop constraint if exists sync_marker_status_check;"
    "alter table sync_marker add constraint sync_marker_status_check"
    " check (status in ('running', 'done', 'failed', 'skipped'))";

// Appended by reconcile through coalesce(error, '') || $2, so a row with a NULL error ends up with
// exactly this text.
constexpr std::string_view ABANDONED =
    "abandoned: no result recorded, and a later run has started "
    "(the previous sync most likely froze mid-upload)";
// Prepended before the whole text is cut to ERROR_LIMIT, so a long message loses its end and never
// the prefix.
constexpr std::string_view LATE_PREFIX =
    "reported late (the agent could not reach the database at the time): ";

[[noreturn]] void bad_value(std::string_view column, std::string_view text) {
  throw std::runtime_error("sync_marker." + std::string(column) + " holds an unexpected value '" +
                           std::string(text) + "'");
}

// Reads exactly `digits` decimal digits at `pos`.
bool read_number(std::string_view text, std::size_t& pos, std::size_t digits, int& out) {
  // The bound is checked first so that from_chars never reads past the text; for example, pos 8
  // with 2 digits needs at least 10 characters.
  if (pos + digits > text.size()) return false;
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + digits, out);
  // A parse that stops early fails the check, for example "1x" read as two digits, because end
  // lands before the second character; pos advances only on success.
  if (ec != std::errc() || end != text.data() + pos + digits) return false;
  pos += digits;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Reads YYYY-MM-DD at pos and leaves pos just past it, so callers can check what follows. ok()
// rejects impossible days, so 2026-02-30 gives nullopt.
std::optional<year_month_day> parse_date(std::string_view text, std::size_t& pos) {
  int y, m, d;
  if (!read_number(text, pos, 4, y) || !expect(text, pos, '-') || !read_number(text, pos, 2, m) ||
      !expect(text, pos, '-') || !read_number(text, pos, 2, d))
    return std::nullopt;
  year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// The server's ISO output: "2026-03-05 14:03:07.123456+00", the fraction
// without trailing zeros and the offset as +HH, +HH:MM or +HH:MM:SS.
std::optional<Timestamp> parse_timestamp(std::string_view text) {
  std::size_t pos = 0;
  auto date = parse_date(text, pos);
  int h, m, s;
  if (!date || !expect(text, pos, ' ') || !read_number(text, pos, 2, h) ||
      !expect(text, pos, ':') || !read_number(text, pos, 2, m) || !expect(text, pos, ':') ||
      !read_number(text, pos, 2, s))
    return std::nullopt;
  microseconds fraction{0};
  // Each digit is weighted from 100000 downward, so ".123" gives 123000 µs. A seventh digit finds
  // scale at 0 and the whole value is rejected.
  if (expect(text, pos, '.')) {
    int scale = 100000;
    std::int64_t us = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale == 0) return std::nullopt;
      us += (text[pos++] - '0') * scale;
      scale /= 10;
    }
    fraction = microseconds{us};
  }
  // The offset sign is required. Its minutes and seconds are optional, and each may appear only
  // after a colon.
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos++] == '-' ? -1 : 1;
  int oh, om = 0, os = 0;
  if (!read_number(text, pos, 2, oh)) return std::nullopt;
  // A colon that is not followed by two digits fails the parse rather than being ignored.
  if (expect(text, pos, ':') && !read_number(text, pos, 2, om)) return std::nullopt;
  if (expect(text, pos, ':') && !read_number(text, pos, 2, os)) return std::nullopt;
  // Any trailing character rejects the whole value.
  if (pos != text.size()) return std::nullopt;
  Timestamp t;
  // The printed wall time minus its offset gives the UTC instant: "14:03:07+02" gives an offset of
  // 7200 s and an instant of 12:03:07 UTC.
  t.offset = seconds{sign * (oh * 3600 + om * 60 + os)};
  const auto local = sys_days{*date} + hours{h} + minutes{m} + seconds{s} + fraction;
  t.instant = local - t.offset;
  return t;
}

template <typename Int>
Int parse_int(std::string_view column, std::string_view text) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) bad_value(column, text);
  return value;
}

std::optional<std::string> optional_text(const pg::Result& result, int row, int column) {
  auto v = result.get(row, column);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<Row> first_row(const pg::Result& result) {
  if (result.rows() == 0) return std::nullopt;
  return read_row(result, 0);
}

}  // namespace

// Adding the offset back to the UTC instant recovers the wall clock the server printed. The result
// is typed as local_time so it cannot be mixed up with a sys_time.
local_time<microseconds> Timestamp::local() const {
  return local_time<microseconds>{(instant + offset).time_since_epoch()};
}

// The instant is cast to system_clock's duration only for the platform query; the returned
// Timestamp keeps the full microsecond instant.
Timestamp Timestamp::on_this_pc() const {
  const auto when = time_point_cast<system_clock::duration>(instant);
  return {instant, seconds{platform::utc_offset_seconds(when)}};
}

std::string Timestamp::text() const {
  const auto wall = local();
  // floor (not truncation toward zero) splits off the day, so the time of day is always between
  // 00:00 and 24:00, even for instants before the epoch.
  const auto day = floor<days>(wall);
  const year_month_day date{day};
  hh_mm_ss<microseconds> time{wall - day};
  char out[64];
  int n = std::snprintf(out, sizeof out, "%s %02d:%02d:%02d", iso_date(date).c_str(),
                        static_cast<int>(time.hours().count()),
                        static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  if (time.subseconds().count() != 0)
    n += std::snprintf(out + n, sizeof out - n, ".%06d",
                       static_cast<int>(time.subseconds().count()));
  // The sign is printed on its own and the absolute offset is split into parts: -5400 s gives
  // "-01:30".
  const auto total = offset.count() < 0 ? -offset.count() : offset.count();
  n += std::snprintf(out + n, sizeof out - n, "%c%02d:%02d", offset.count() < 0 ? '-' : '+',
                     static_cast<int>(total / 3600), static_cast<int>(total / 60 % 60));
  // Seconds are added only when the offset has them: 3661 s gives "+01:01:01".
  if (total % 60 != 0)
    std::snprintf(out + n, sizeof out - n, ":%02d", static_cast<int>(total % 60));
  return out;
}

// Every field is zero-padded, so year 33, month 3, day 4 gives "0033-03-04".
std::string iso_date(year_month_day date) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return out;
}

// Only the schema goes through pg::quote_ident; the table part is written bare.
std::string table(const std::optional<std::string>& schema) {
  if (!schema) return "sync_marker";
  return pg::quote_ident(*schema) + ".sync_marker";
}

// Built from COLUMNS, so the select order matches the indexes read_row uses: 0 is id and 9 is
// error.
std::string select_list() {
  std::string list;
  for (auto column : COLUMNS) {
    if (!list.empty()) list += ", ";
    list += pg::quote_ident(column);
  }
  return list;
}

Row read_row(const pg::Result& result, int row) {
  // Used for id and status. A NULL in either is reported through bad_value with the text "NULL".
  const auto required = [&](int column) {
    auto v = result.get(row, column);
    if (!v) bad_value(COLUMNS[column], "NULL");
    return *v;
  };
  // NULL gives nullopt, but a non-NULL text that parse_timestamp rejects throws. started_at then
  // treats nullopt as an error of its own.
  const auto timestamp = [&](int column) -> std::optional<Timestamp> {
    auto v = result.get(row, column);
    if (!v) return std::nullopt;
    auto t = parse_timestamp(*v);
    if (!t) bad_value(COLUMNS[column], *v);
    return t;
  };
  Row r;
  r.id = parse_int<std::int64_t>(COLUMNS[0], required(0));
  auto started = timestamp(1);
  if (!started) bad_value(COLUMNS[1], "NULL");
  r.started_at = *started;
  r.finished_at = timestamp(2);
  r.status = std::string(required(3));
  if (auto v = result.get(row, 4)) {
    std::size_t pos = 0;
    // The date must fill the whole value: pos has to reach the end, so "2026-03-04x" throws.
    r.data_to = parse_date(*v, pos);
    if (!r.data_to || pos != v->size()) bad_value(COLUMNS[4], *v);
  }
  // Read as int32 to match the integer column; a value that overflows it fails from_chars and
  // throws.
  if (auto v = result.get(row, 5)) r.tables = parse_int<std::int32_t>(COLUMNS[5], *v);
  if (auto v = result.get(row, 6)) r.rows = parse_int<std::int64_t>(COLUMNS[6], *v);
  r.agent_version = optional_text(result, row, 7);
  r.host = optional_text(result, row, 8);
  r.error = optional_text(result, row, 9);
  return r;
}

// The first transaction sends the lock timeout, the tenant's advisory lock and LAYOUT as its
// opening batch, so the check and any creation happen under that lock.
bool ensure(pg::Connection& conn) {
  std::string check;
  {
    transaction::Scope made(conn,
                            std::string(ENSURE_LOCK_TIMEOUT) + ";" + SCHEMA_LOCK + ";" + LAYOUT);
    const auto& layout = made.opened();
    check = layout.text(0, 2);
    // Columns 0 and 1 are "t" when the table and the index exist. If either is missing, DEFINITION
    // runs and LAYOUT is read again, so check describes the table as it now stands.
    if (layout.text(0, 0) != "t" || layout.text(0, 1) != "t") {
      conn.exec_script(DEFINITION);
      check = conn.exec(LAYOUT).text(0, 2);
    }
    made.commit();
  }
  // This is a plain text search of the constraint definition; a check that already names 'skipped'
  // needs no migration.
  if (check.find("'skipped'") != std::string::npos) return true;
  // The advisory lock is taken again because the first transaction's lock, being
  // transaction-scoped, ended with its commit.
  transaction::Scope migration(conn);
  conn.exec(MIGRATION_LOCK_TIMEOUT);
  try {
    conn.exec(SCHEMA_LOCK);
    conn.exec_script(MIGRATION);
  } catch (const pg::Error& e) {
    // Class 55 counts as a connection error, though the session is still fine.
    if (e.sqlstate() != pg::LOCK_NOT_AVAILABLE) throw;
    // Rolling back ends the failed transaction before false is returned, so the connection is
    // usable again.
    migration.rollback();
    return false;
  }
  migration.commit();
  return true;
}

std::int64_t start(pg::Connection& conn, const std::string& agent_version,
                   const std::string& host) {
  // started_at comes from the column default. The id comes back as text and is parsed, so anything
  // but an integer throws runtime_error.
  auto r = conn.exec(
      "insert into sync_marker (status, agent_version, host) values ('running', $1, $2) "
      "returning id",
      {agent_version, host});
  return parse_int<std::int64_t>("id", r.text(0, 0));
}

void finish(pg::Connection& conn, std::int64_t id, const std::optional<std::string>& data_to,
            std::int32_t tables, std::int64_t rows, std::string_view warning) {
  pg::Param date;
  if (data_to && !data_to->empty()) date = *data_to;
  pg::Param error;
  if (!warning.empty()) error = text::cut(warning, ERROR_LIMIT);
  // Unlike fail, this update has no status condition: the row becomes done whatever status it
  // held. The numbers are sent as text and cast on the server.
  conn.exec(
      "update sync_marker set status = 'done', finished_at = now(), data_to = $2::date, "
      "tables = $3::integer, \"rows\" = $4::bigint, error = $5 where id = $1::bigint",
      {std::to_string(id), date, std::to_string(tables), std::to_string(rows), error});
}

void fail(pg::Connection& conn, std::int64_t id, std::string_view error) {
  conn.exec(
      "update sync_marker set status = 'failed', finished_at = now(), error = $2 "
      "where id = $1::bigint and status = 'running'",
      {std::to_string(id), text::cut(error, ERROR_LIMIT)});
}

std::int64_t skipped(pg::Connection& conn, const std::string& agent_version,
                     const std::string& host, std::string_view reason) {
  // finished_at is set at insert, and reconcile only touches running rows, so a skipped row is
  // never reconciled.
  auto r = conn.exec(
      "insert into sync_marker (status, finished_at, agent_version, host, error) "
      "values ('skipped', now(), $1, $2, $3) returning id",
      {agent_version, host, text::cut(reason, ERROR_LIMIT)});
  return parse_int<std::int64_t>("id", r.text(0, 0));
}

std::int64_t reconcile(pg::Connection& conn, const std::string& host, int minutes) {
  // The interval is built on the server from the minutes as text, so 45 becomes '45 minutes'. Only
  // this host's rows that are still running and were started before that point are changed.
  auto r = conn.exec(
      "update sync_marker set status = 'failed', finished_at = now(), "
      "error = coalesce(error, '') || $2 "
      "where status = 'running' and host = $1 "
      "and started_at < now() - ($3::text || ' minutes')::interval",
      {host, std::string(ABANDONED), std::to_string(minutes)});
  return parse_int<std::int64_t>("count", r.rows_changed());
}

void report_late(pg::Connection& conn, const std::string& agent_version, const std::string& host,
                 const std::string& when, std::string_view message) {
  std::string error(LATE_PREFIX);
  error += message;
  // The same when is used for both times through $1 and cast by the server, so a text the server
  // cannot read as a timestamptz fails the whole insert.
  conn.exec(
      "insert into sync_marker (started_at, finished_at, status, agent_version, host, error) "
      "values ($1::timestamptz, $1::timestamptz, 'failed', $2, $3, $4)",
      {when, agent_version, host, text::cut(error, ERROR_LIMIT)});
}

// Rows are ordered by id rather than started_at, so a row inserted by report_late with an older
// started_at still counts as the newest.
std::optional<Row> latest(pg::Connection& conn, const std::optional<std::string>& schema) {
  return first_row(conn.exec("select " + select_list() + " from " + table(schema) +
                             " order by id desc limit 1"));
}

}  // namespace quillfeed::marker
