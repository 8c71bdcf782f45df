// The sync_marker table: one row per agent run in the tenant's schema, the
// point where the agents and the server-side transformer meet. The transformer
// acts only on `done` rows, so a run writes `done` only after a complete upload.
//
// Every operation sends parameterised statements on a connection the caller
// keeps in autocommit (finish also inside the caller's own transaction, the
// one that puts the run's tables in place); only ensure opens transactions of
// its own. Nothing here catches or retries. Database failures arrive as
// pg::ConnectionError or pg::StatementError.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tenant/pg.h"

namespace quillfeed::marker {

// The ten columns in table order; every read selects exactly these.
inline constexpr std::array<std::string_view, 10> COLUMNS = {
    "id",     "started_at", "finished_at",   "status", "data_to",
    "tables", "rows",       "agent_version", "host",   "error"};

// Agents cut error texts to this many characters (Unicode code points).
inline constexpr std::size_t ERROR_LIMIT = 2000;

// A point in time as the database delivers a timestamptz: the instant, and the
// UTC offset of the session's time zone at that instant.
struct Timestamp {
  std::chrono::sys_time<std::chrono::microseconds> instant;
  std::chrono::seconds offset{0};

  // The wall-clock time in the delivered offset.
  std::chrono::local_time<std::chrono::microseconds> local() const;
  // "2026-03-05 14:03:07.123456+00:00": microseconds only when not zero, the
  // offset as +HH:MM (seconds added only when the offset has them).
  std::string text() const;
  // The same instant with this PC's UTC offset at that instant: how times are
  // shown to a person (sessions deliver them in UTC).
  Timestamp on_this_pc() const;
  bool operator==(const Timestamp&) const = default;
};

// One row, keyed by the column names as members; std::nullopt is SQL NULL.
struct Row {
  std::int64_t id = 0;
  Timestamp started_at;
  std::optional<Timestamp> finished_at;
  std::string status;
  std::optional<std::chrono::year_month_day> data_to;
  std::optional<std::int32_t> tables;
  std::optional<std::int64_t> rows;
  std::optional<std::string> agent_version;
  std::optional<std::string> host;
  std::optional<std::string> error;
};

// "2026-03-04".
std::string iso_date(std::chrono::year_month_day date);

// Creates the table and its index when missing, and replaces the status check
// of older tables (whose check lacks "skipped") so that they accept every
// status. Returns false when that change was put off because other sessions
// held the table for longer than a short wait; nothing else is lost then.
// Safe when several PCs of the tenant do it at the same moment.
bool ensure(pg::Connection& conn);

// Inserts a `running` row and returns its id.
std::int64_t start(pg::Connection& conn, const std::string& agent_version, const std::string& host);

// Sets the row `done`. data_to is "YYYY-MM-DD"; absent or empty leaves it NULL.
// A warning (tables that could not be read) goes to `error`, cut like one.
void finish(pg::Connection& conn, std::int64_t id, const std::optional<std::string>& data_to,
            std::int32_t tables, std::int64_t rows, std::string_view warning = {});

// Sets the row `failed` with the error text cut to ERROR_LIMIT characters,
// while it is still `running`: a `done` whose commit reached the server though
// its reply was lost stays done.
void fail(pg::Connection& conn, std::int64_t id, std::string_view error);

// Inserts a final `skipped` row with the reason; returns its id.
std::int64_t skipped(pg::Connection& conn, const std::string& agent_version,
                     const std::string& host, std::string_view reason);

// Closes this host's `running` rows started more than `minutes` ago as
// abandoned `failed` rows; returns how many it closed. Other hosts' rows are
// never touched.
std::int64_t reconcile(pg::Connection& conn, const std::string& host, int minutes = 45);

// Inserts a `failed` row for a failure the agent could not record when it
// happened. `when` is ISO 8601 with a UTC offset; it becomes both times.
void report_late(pg::Connection& conn, const std::string& agent_version, const std::string& host,
                 const std::string& when, std::string_view message);

// The newest row of any status, or nullopt. Without a schema the table is
// found through the search path.
std::optional<Row> latest(pg::Connection& conn, const std::optional<std::string>& schema = {});

// The table's name for reads: "schema".sync_marker, or sync_marker alone.
std::string table(const std::optional<std::string>& schema = {});

// The ten column names, each double-quoted, separated by ", ": the select list
// of every read of the table.
std::string select_list();

// Converts one row of a result whose columns are select_list(). Throws
// std::runtime_error for a value in a form the table never holds.
Row read_row(const pg::Result& result, int row);

}  // namespace quillfeed::marker
