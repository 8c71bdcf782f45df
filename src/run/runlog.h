// The two records a run leaves on the PC itself: the daily run log, and the
// queue of failure reports that could not reach the database at the time.
// Nothing here ever throws: a broken log folder must not fail a run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tenant/pg.h"

namespace quillfeed::run {

inline constexpr const char* AGENT_VERSION_TEXT = AGENT_VERSION;  // the build's version
inline constexpr int LOG_KEEP_DAYS = 21;
inline constexpr std::size_t QUEUE_MAX_REPORTS = 20;
inline constexpr std::size_t QUEUE_MESSAGE_CHARS = 1500;

// One line to standard output and, once open_log has succeeded in this
// process, to the run-log file. Callable from any thread.
void log(std::string_view message);

// Opens today's run-log file for the rest of the process and writes the
// header; later calls do nothing. Prunes old files at the first call.
void open_log();

// One line to the run-log file alone, waiting at most a few seconds for a
// writer that holds it: the watchdog's last line, which must never wait on a
// blocked standard output.
void log_to_file(std::string_view message);

// Appends a report to the queue file, keeping the newest QUEUE_MAX_REPORTS.
void queue_report(std::string_view message);

// Inserts the queued reports as late failed marker rows, oldest first, and
// takes those that went over out of the queue. Returns how many went over.
int flush_reports(pg::Connection& conn, const std::string& host);

// Local time texts: "2026-08-27 12:00:03" and "20260827".
std::string local_timestamp();

// Writes `text` whole beside `path` and renames it over `path`, so that a
// crash or a full disk leaves the old file or the new one, never a torn one.
// Throws std::runtime_error when it cannot be written.
void replace_file(const std::filesystem::path& path, std::string_view text);
std::string local_date_compact();

}  // namespace quillfeed::run
