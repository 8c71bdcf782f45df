// The run log and the failure-report queue as agent processes leave them.
#include "run/runlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

std::string report(const std::string& when, const std::string& message) {
  return R"({"when": ")" + when + R"(", "message": ")" + message + R"("})";
}

// Joins the entries with ", " inside brackets and adds no line end, so comparing a whole file with
// it checks the agent's exact layout; an empty vector gives "[]".
std::string queue_of(const std::vector<std::string>& reports) {
  std::string out = "[";
  for (std::size_t i = 0; i < reports.size(); ++i) out += (i ? ", " : "") + reports[i];
  return out + "]";
}

class RunLog : public ::testing::Test {
 protected:
  AgentMachine machine;

  void prepare_log_dir() { fs::create_directories(machine.log_dir()); }
};

// Neither sync has settings, so each exits 1 after writing three lines: a blank line, its header
// and the settings error, which gives 2 × 3 = 6 lines with the blank one at index run * 3.
TEST_F(RunLog, EachProcessAppendsItsHeaderToTodaysFile) {
  EXPECT_EQ(machine.sync().exit_code, 1);
  EXPECT_EQ(machine.sync().exit_code, 1);
  auto lines = lines_of(machine.log_text());
  const std::regex header(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  ---- run started \(agent 0\.2\.0, pid \d+\) ----)");
  ASSERT_EQ(lines.size(), 6u);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(lines[run * 3], "");
    EXPECT_TRUE(std::regex_match(lines[run * 3 + 1], header)) << lines[run * 3 + 1];
    EXPECT_TRUE(std::regex_match(lines[run * 3 + 2],
                                 std::regex(R"(\[\d\d:\d\d:\d\d\] cannot read the settings: .*)")));
  }
  // The first newline at index 1 means the file opens with "\r\n", an empty line ended by CR LF.
  EXPECT_EQ(machine.log_text().find('\n'), 1u) << "the file starts with an empty CR LF line";
}

TEST_F(RunLog, FilesOlderThan21DaysArePrunedAtTheFirstOpen) {
  prepare_log_dir();
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    int days;
    bool kept;
  } cases[] = {
      {"sync-20000101.log", 22, false},
      {"sync-20000102.log", 20, true},
      {"setup.log", 40, true},
      {"pending_report.json", 40, true},
  };
  // Each file's modification time is set `days` back before the run. Only the sync-*.log at 22
  // days is expected to go; the one at 20 days stays, and names of other forms stay even at 40
  // days.
  for (const auto& c : cases) {
    write_file(machine.log_dir() / c.name, c.name == "pending_report.json" ? "[]" : "x");
    fs::last_write_time(machine.log_dir() / c.name, now - std::chrono::hours(24 * c.days));
  }
  machine.sync();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(machine.log_dir() / c.name), c.kept) << c.name;
}

// The queue starts full at 20, and the failing sync adds a 21st report. So "failure 1" is dropped,
// queue[0] holds failure 2, queue[18] failure 20, and queue[19] the new config error.
TEST_F(RunLog, TheQueueKeepsTheNewest20ReportsInItsOwnLayout) {
  prepare_log_dir();
  std::vector<std::string> reports;
  for (int i = 1; i <= 20; ++i)
    reports.push_back(report("2026-08-27T12:00:0" + std::to_string(i % 10) + "+02:00",
                             "failure " + std::to_string(i) + " caf\\u00e9"));
  write_file(machine.pending(), queue_of(reports));
  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 1);

  auto text = read_file(machine.pending());
  auto queue = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(queue.size(), 20u);
  EXPECT_EQ(queue[0]["message"], "failure 2 café");
  EXPECT_EQ(queue[18]["message"], "failure 20 café");
  std::string when = queue[19]["when"];
  std::string message = queue[19]["message"];
  EXPECT_THAT(message, StartsWith("config unreadable: "));
  std::vector<std::string> expected(reports.begin() + 1, reports.end());
  expected.push_back(report(when, message));
  EXPECT_EQ(text, queue_of(expected)) << "one line of ASCII, \", \" and \": \", no line end";
}

TEST_F(RunLog, AQueuedMessageIsCutTo1500Characters) {
  // A configuration path of non-ASCII names makes a message of over 2000
  // characters, so the cut must fall between whole characters.
  fs::path deep = machine.root();
  // Each of the 20 components is 100 'a' and two 'é' (two bytes each in UTF-8): 102 characters in
  // 104 bytes, over 2000 characters in all.
  for (int i = 0; i < 20; ++i) deep /= std::string(100, 'a') + "\xc3\xa9\xc3\xa9";
  machine.env["QUILLFEED_CONFIG"] = (deep / "config.json").string();
  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 1);
  auto said = messages_of(r.out);
  ASSERT_EQ(said.size(), 1u);
  // Dropping the first 26 characters of the console line and prefixing "config unreadable: "
  // rebuilds the full message the queue was given.
  const std::string full = "config unreadable: " + said[0].substr(26);
  ASSERT_GT(full.size(), 2000u);
  auto queue = nlohmann::json::parse(read_file(machine.pending()));
  std::string stored = queue[0]["message"];
  EXPECT_EQ(full.substr(0, stored.size()), stored);
  std::size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the cut is measured in
  // characters; the prefix check above shows no character was split.
  for (unsigned char c : stored) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 1500u);
}

// The files of the log folder named pending_report.bad-*.json.
std::vector<fs::path> set_aside_queues(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(R"(pending_report\.bad-\d{8}-\d{6}(-\d+)?\.json)")))
      found.push_back(entry.path());
  }
  return found;
}

// TORN_QUEUE stops inside a key, as a cut-short write leaves it; NOT_A_LIST is valid JSON, but an
// object rather than an array.
const std::string TORN_QUEUE = R"([{"when": "2026-08-27T12:00:03+02:00", "mess)";
const std::string NOT_A_LIST = R"({"when": "2026-08-27T12:00:03+02:00", "message": "x"})";

TEST_F(RunLog, AnUnreadableQueueIsSetAsideAndNewReportsAreKept) {
  // Each case gets a fresh machine, so a set-aside file from an earlier case is not counted. The
  // empty string is the third unreadable form.
  for (const auto& unreadable : {TORN_QUEUE, NOT_A_LIST, std::string()}) {
    AgentMachine machine;
    fs::create_directories(machine.log_dir());
    write_file(machine.pending(), unreadable);
    auto r = machine.sync();
    EXPECT_EQ(r.exit_code, 1);

    auto aside = set_aside_queues(machine.log_dir());
    ASSERT_EQ(aside.size(), 1u) << unreadable;
    EXPECT_EQ(read_file(aside[0]), unreadable);
    EXPECT_EQ(
        count_of(messages_of(machine.log_text()), "  the failure-report queue could not be read ("),
        1);
    auto queue = nlohmann::json::parse(read_file(machine.pending()));
    ASSERT_EQ(queue.size(), 1u) << unreadable;
    EXPECT_THAT(std::string(queue[0]["message"]), StartsWith("config unreadable: "));

    // A second failing sync appends to the new queue (2 reports) and sets nothing more aside.
    EXPECT_EQ(machine.sync().exit_code, 1);
    EXPECT_EQ(nlohmann::json::parse(read_file(machine.pending())).size(), 2u);
    EXPECT_EQ(set_aside_queues(machine.log_dir()).size(), 1u);
  }
}

// With a tenant configured, the run reaches the hand-over of queued reports. The torn queue is set
// aside, the run still ends done, and no queue file is left because nothing new was queued.
TEST_F(RunLog, AnUnreadableQueueAtTheHandOverIsSetAsideAndTheRunGoesOn) {
  prepare_log_dir();
  Tenant tenant = provision_tenant();
  TempDir folders;
  auto folder = year_files(folders / "company", "26", 200);
  machine.configure(tenant, folder.string());
  write_file(machine.pending(), TORN_QUEUE);

  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(machine.pending()));
  auto aside = set_aside_queues(machine.log_dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), TORN_QUEUE);
  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
}

// After two failing syncs the folder holds only the queue and today's log, so replacing the queue
// leaves no temporary file beside it.
TEST_F(RunLog, TheQueueIsReplacedWholeWithNoFileLeftBeside) {
  EXPECT_EQ(machine.sync().exit_code, 1);
  EXPECT_EQ(machine.sync().exit_code, 1);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(machine.log_dir()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pending_report.json",
                                             machine.today_log().filename().string()}));
}

// The second report's "when" is not a time. The hand-over sends "first" as a failed marker row and
// stops there, rewriting the queue with the second and third. The later sync reports nothing, so
// rows hold the late report, this run's done row and the next one's.
TEST_F(RunLog, AHandOverStopsAtARefusedReportAndKeepsTheRest) {
  prepare_log_dir();
  Tenant tenant = provision_tenant();
  TempDir folders;
  auto folder = year_files(folders / "company", "26", 200);
  machine.configure(tenant, folder.string());
  const std::vector<std::string> reports = {
      report("2026-08-27T12:00:03.123456+02:00", "first"),
      report("not a time", "second"),
      report("2026-08-27T12:00:05+02:00", "third"),
  };
  write_file(machine.pending(), queue_of(reports));

  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(machine.pending()), queue_of({reports[1], reports[2]}));
  EXPECT_EQ(count_of(messages_of(r.out),
                     "  reported 1 earlier failure(s) that could not be sent at the time"),
            1);
  auto again = machine.sync();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(count_of(messages_of(again.out), "  reported "), 0);

  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error,
            "reported late (the agent could not reach the database at the time): first");
  // The comparison is done by the server as timestamptz, so started_at must keep the report's
  // microseconds and offset, whatever its text form.
  auto same = admin().exec("select $1::timestamptz = '2026-08-27T12:00:03.123456+02:00'",
                           {rows[0].started_at});
  EXPECT_EQ(same.text(0, 0), "t");
  EXPECT_EQ(rows[1].status, "done");
  EXPECT_EQ(rows[2].status, "done");
}

}  // namespace
}  // namespace quillfeed::testing
