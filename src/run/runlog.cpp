#include "run/runlog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "run/marker.h"
#include "tenant/config.h"

namespace quillfeed::run {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The process's run-log file: set by the first successful open_log, then kept
// until the process ends. The mutexes are timed so that the watchdog never
// waits for good on a thread stuck inside a write (a blocked standard output);
// after the wait it goes ahead without the lock.
constexpr std::chrono::seconds LOCK_WAIT{5};
std::timed_mutex log_mutex;
std::timed_mutex queue_mutex;
std::unique_ptr<std::FILE, FileCloser> log_file;

using platform::LocalTime;

LocalTime local_now() { return platform::local_time(std::chrono::system_clock::now()); }

std::string date_text(const LocalTime& t, const char* sep) {
  char b[32];
  std::snprintf(b, sizeof b, "%04d%s%02u%s%02u", static_cast<int>(t.date.year()), sep,
                static_cast<unsigned>(t.date.month()), sep, static_cast<unsigned>(t.date.day()));
  return b;
}

// Where the run log itself cannot be written, standard error is the one place
// left that says why (a console run shows it; a scheduled run's output is
// kept by Task Scheduler's history only as far as it goes).
void tell_stderr(std::string_view what, const std::exception& e) {
  std::cerr << "Quillfeed: " << what << ": " << e.what() << std::endl;
  std::cerr.clear();
}

// The log folder, made when missing; nullopt when it cannot be made, which
// standard error is told once per process.
std::optional<fs::path> log_dir() {
  static std::once_flag told;
  try {
    fs::path dir = config::log_dir();
    if (fs::create_directories(dir) && platform::is_admin()) {
      // Made by a scheduled run: every account's runs must append here too.
      try {
        platform::restrict_folder(dir, platform::FolderUse::shared_files);
      } catch (const platform::OsError& e) {
        // The run goes on; setup sets the rights again.
        tell_stderr("the log folder's rights could not be set", e);
      }
    }
    return dir;
  } catch (const std::exception& e) {
    std::call_once(told, [&] { tell_stderr("the log folder cannot be made", e); });
    return std::nullopt;
  }
}

// One scalar as ASCII JSON; bytes that are not UTF-8 become U+FFFD.
std::string scalar_text(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The queue's own layout: one line, ", " between members and ": " after keys.
std::string queue_text(const Json& value) {
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + queue_text(value[i]);
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      out += (first ? "" : ", ") + scalar_text(key) + ": " + queue_text(member);
      first = false;
    }
    return out + "}";
  }
  return scalar_text(value);
}

// "pending_report.bad-20260827-120003.json": where an unreadable queue is kept.
fs::path set_aside_path(const fs::path& queue_path);

// The queue, or an empty one when there is none. A file that is not a list of
// reports (torn by a crash, edited by hand) is renamed aside and kept for a
// person to look at, so that later reports are queued again. A file that
// cannot be opened at all is an error of the moment and is left in place.
Json read_queue(const fs::path& path) {
  if (!fs::exists(path)) return Json::array();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "queue not readable");
  std::string problem;
  try {
    Json queue = Json::parse(in);
    if (queue.is_array()) return queue;
    problem = "not a list";
  } catch (const Json::parse_error& e) {
    problem = e.what();
  }
  in.close();
  const auto aside = set_aside_path(path);
  fs::rename(path, aside);
  log("  the failure-report queue could not be read (" + problem + "); kept as " +
      aside.filename().string());
  return Json::array();
}

void write_queue(const fs::path& path, const Json& queue) { replace_file(path, queue_text(queue)); }

}  // namespace

void replace_file(const fs::path& path, std::string_view text) {
  fs::path staged = path;
  staged += ".tmp-" + std::to_string(platform::process_id());
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      const int code = errno;
      std::error_code ec;
      fs::remove(staged, ec);
      throw std::system_error(code, std::generic_category(),
                              path.filename().string() + " not written");
    }
  }
  fs::rename(staged, path);
}

namespace {

std::string stamped(std::string_view message) {
  std::string line = "[";
  line += local_now().clock_text();
  line += "] ";
  line += message;
  return line;
}

void write_to_file(std::string line) {
  if (!log_file) return;
  line += "\r\n";
  // One write per line, appended with flush, so lines of other threads and
  // processes never interleave inside it.
  std::fwrite(line.data(), 1, line.size(), log_file.get());
  std::fflush(log_file.get());
}

// The file first: a standard output that blocks (a full pipe nobody reads)
// must not keep the line from the one record an unattended run leaves.
void write_line(std::string_view message) {
  const std::string line = stamped(message);
  write_to_file(line);
  std::cout << line << '\n' << std::flush;
  std::cout.clear();
}

// "2026-08-27T12:00:03.123456+02:00" (microseconds only when not zero).
std::string local_iso_with_offset() {
  auto t = local_now();
  std::string out = date_text(t, "-");
  out += 'T';
  out += t.clock_text();
  char b[32];
  if (auto micro = t.time.subseconds().count()) {
    std::snprintf(b, sizeof b, ".%06ld", static_cast<long>(micro));
    out += b;
  }
  long off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  std::snprintf(b, sizeof b, "%c%02ld:%02ld", t.offset_seconds < 0 ? '-' : '+', off / 3600,
                off / 60 % 60);
  out += b;
  if (off % 60) {
    std::snprintf(b, sizeof b, ":%02ld", off % 60);
    out += b;
  }
  return out;
}

// Today's run-log file.
std::optional<fs::path> log_path() {
  auto dir = log_dir();
  if (!dir) return std::nullopt;
  return *dir / ("sync-" + local_date_compact() + ".log");
}

std::optional<fs::path> pending_path() {
  auto dir = log_dir();
  if (!dir) return std::nullopt;
  return *dir / "pending_report.json";
}

fs::path set_aside_path(const fs::path& queue_path) {
  auto t = local_now();
  std::string stamp = date_text(t, "") + "-" + t.clock_text();
  stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
  fs::path aside = queue_path.parent_path() / ("pending_report.bad-" + stamp + ".json");
  for (int n = 2; fs::exists(aside); ++n)
    aside = queue_path.parent_path() /
            ("pending_report.bad-" + stamp + "-" + std::to_string(n) + ".json");
  return aside;
}

// Removes the run-log files older than LOG_KEEP_DAYS.
void prune_logs() {
  try {
    auto dir = log_dir();
    if (!dir) return;
    const auto cutoff =
        fs::file_time_type::clock::now() - std::chrono::seconds(LOG_KEEP_DAYS * 86400LL);
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() < 9 || name.rfind("sync-", 0) != 0 ||
          name.compare(name.size() - 4, 4, ".log") != 0)
        continue;
      std::error_code item_ec;
      auto modified = fs::last_write_time(it->path(), item_ec);
      if (!item_ec && modified < cutoff) fs::remove(it->path(), item_ec);
    }
  } catch (const std::exception& e) {
    log("  old run logs not removed: " + std::string(e.what()));
  }
}

}  // namespace

std::string local_timestamp() {
  auto t = local_now();
  return date_text(t, "-") + " " + t.clock_text();
}

std::string local_date_compact() { return date_text(local_now(), ""); }

void log(std::string_view message) {
  try {
    std::unique_lock lock(log_mutex, LOCK_WAIT);
    write_line(message);
  } catch (const std::exception& e) {
    tell_stderr("a line could not be logged (" + std::string(message) + ")", e);
  }
}

void log_to_file(std::string_view message) {
  try {
    std::unique_lock lock(log_mutex, LOCK_WAIT);
    write_to_file(stamped(message));
  } catch (const std::exception& e) {
    tell_stderr("a line could not be logged (" + std::string(message) + ")", e);
  }
}

void open_log() {
  try {
    std::lock_guard lock(log_mutex);
    if (log_file) return;
    auto path = log_path();
    if (!path) return;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path->string().c_str(), "ab"));
    if (!file) throw std::system_error(errno, std::generic_category(), path->string());
    std::string header = "\r\n" + local_timestamp() + "  ---- run started (agent " +
                         AGENT_VERSION_TEXT + ", pid " + std::to_string(platform::process_id()) +
                         ") ----\r\n";
    if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() ||
        std::fflush(file.get()) != 0)
      throw std::system_error(errno, std::generic_category(), path->string());
    log_file = std::move(file);
  } catch (const std::exception& e) {
    tell_stderr("the run log cannot be written", e);
  }
  prune_logs();
}

void queue_report(std::string_view message) {
  try {
    auto path = pending_path();
    if (!path) throw std::runtime_error("there is no log folder");
    std::unique_lock lock(queue_mutex, LOCK_WAIT);
    Json queue = read_queue(*path);
    Json report = Json::object();
    report["when"] = local_iso_with_offset();
    report["message"] = text::cut(message, QUEUE_MESSAGE_CHARS);
    queue.push_back(std::move(report));
    Json kept = Json::array();
    std::size_t skip = queue.size() > QUEUE_MAX_REPORTS ? queue.size() - QUEUE_MAX_REPORTS : 0;
    for (std::size_t i = skip; i < queue.size(); ++i) kept.push_back(queue[i]);
    write_queue(*path, kept);
  } catch (const std::exception& e) {
    tell_stderr("a failure report could not be queued (" + std::string(message) + ")", e);
  }
}

int flush_reports(pg::Connection& conn, const std::string& host) {
  int sent = 0;
  try {
    auto path = pending_path();
    if (!path || !fs::exists(*path)) return 0;
    Json queue = read_queue(*path);
    for (const auto& report : queue) {
      if (!report.is_object() || !report.contains("when") || !report.contains("message") ||
          !report["when"].is_string() || !report["message"].is_string())
        break;
      try {
        marker::report_late(conn, AGENT_VERSION_TEXT, host, report["when"].get<std::string>(),
                            report["message"].get<std::string>());
      } catch (const std::exception& e) {
        log("  an earlier failure could not be reported (" + std::string(e.what()) +
            "); it stays queued");
        break;
      }
      ++sent;
    }
    if (sent == 0) return 0;
    // What went over must leave the queue at once, so it is never inserted twice;
    // the reports behind a refused one wait for the next run.
    std::unique_lock lock(queue_mutex, LOCK_WAIT);
    std::error_code ec;
    if (static_cast<std::size_t>(sent) == queue.size()) {
      fs::remove(*path, ec);
    } else {
      Json rest = Json::array();
      for (std::size_t i = sent; i < queue.size(); ++i) rest.push_back(queue[i]);
      try {
        write_queue(*path, rest);
      } catch (const std::exception& e) {
        log("  the failure-report queue could not be rewritten (" + std::string(e.what()) +
            "); reports already sent may be sent again");
      }
    }
    log("  reported " + std::to_string(sent) +
        " earlier failure(s) that could not be sent at the time");
  } catch (const std::exception& e) {
    log("  earlier failures could not be reported: " + std::string(e.what()));
  }
  return sent;
}

}  // namespace quillfeed::run
