/*
 * Exercises the status module's pure judging and formatting, with a fixed NOW and no database.
 * expected_gap_minutes turns the scheduled times into the longest wait between runs. classify
 * weighs that gap against the last run's age and status to pick a colour and a headline.
 * human_age, thousands and row_line format what the window shows. Every call gets NOW passed in,
 * so no result depends on the real clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/core/status.h"
#include "ui/core/theme.h"

namespace quillfeed::status {
namespace {

using namespace std::chrono;
using Times = std::vector<std::string>;

const Instant NOW = sys_days{2026y / March / 5} + 14h + 3min;
const Times DEFAULT = {"12:00", "15:00", "18:00"};

// Times are sorted and the wrap from the last back to the first counts. The defaults give gaps of
// 180, 180 and 1080, so 1080. No time or one time gives a whole day, equal times give 0 and 1440,
// and the unsorted 23:30, 00:30 gives 1380.
TEST(ExpectedGap, LongestGapWrappedOverMidnight) {
  const struct {
    Times times;
    int minutes;
  } cases[] = {
      {{}, 1440},
      {{"18:00"}, 1440},
      {DEFAULT, 1080},
      {{"12:00", "18:00"}, 1080},
      {{"09:00", "11:00", "13:00", "15:00", "17:00", "19:00"}, 840},
      {{"23:30", "00:30"}, 1380},
      {{"18:00", "18:00"}, 1440},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_gap_minutes(c.times), c.minutes) << ::testing::PrintToString(c.times);
  }
}

// A malformed time throws out of classify as well, instead of yielding a verdict.
TEST(ExpectedGap, TimeThatIsNotHoursAndMinutesFails) {
  EXPECT_THROW(expected_gap_minutes({"noon"}), std::invalid_argument);
  EXPECT_THROW(expected_gap_minutes({"12"}), std::invalid_argument);
  EXPECT_THROW(classify(NOW, {"1x:00"}, "done", NOW), std::invalid_argument);
}

// With no last run the verdict is red whatever the status, and a failed status is red at any age.
// Otherwise the age is set against the gap: green up to 1.5 gaps, amber up to 3 gaps, both ends
// inclusive. That is 1620 and 3240 minutes for the defaults, 2160 and 4320 for one 18:00 run, and
// 1260 and 2520 for six two-hourly runs. Skipped and running runs are judged by age alone, and a
// future run counts as green.
TEST(Classify, FirstMatchingRuleDecides) {
  const struct {
    std::optional<minutes> age;  // absent: no last run
    Times times;
    std::optional<std::string> status;
    theme::Colour colour;
    const char* headline;
  } cases[] = {
      {std::nullopt, DEFAULT, "done", theme::RED, "No sync has run yet"},
      {std::nullopt, DEFAULT, std::nullopt, theme::RED, "No sync has run yet"},
      {std::nullopt, DEFAULT, "failed", theme::RED, "No sync has run yet"},
      {5min, DEFAULT, "failed", theme::RED, "Last sync failed"},
      {0min, DEFAULT, "done", theme::GREEN, "Working normally"},
      {1620min, DEFAULT, "done", theme::GREEN, "Working normally"},
      {1621min, DEFAULT, "done", theme::AMBER, "Running late"},
      {3240min, DEFAULT, "done", theme::AMBER, "Running late"},
      {3241min, DEFAULT, "done", theme::RED, "Not syncing"},
      {3241min, DEFAULT, "skipped", theme::RED, "Not syncing"},
      {1621min, DEFAULT, "running", theme::AMBER, "Running late"},
      {2160min, {"18:00"}, "done", theme::GREEN, "Working normally"},
      {2161min, {"18:00"}, "done", theme::AMBER, "Running late"},
      {4321min, {"18:00"}, "done", theme::RED, "Not syncing"},
      {1261min,
       {"09:00", "11:00", "13:00", "15:00", "17:00", "19:00"},
       "done",
       theme::AMBER,
       "Running late"},
      {2521min,
       {"09:00", "11:00", "13:00", "15:00", "17:00", "19:00"},
       "done",
       theme::RED,
       "Not syncing"},
      {-30min, DEFAULT, "done", theme::GREEN, "Working normally"},
  };
  for (const auto& c : cases) {
    const std::optional<Instant> last = c.age ? std::optional<Instant>(NOW - *c.age) : std::nullopt;
    const Verdict verdict = classify(last, c.times, c.status, NOW);
    EXPECT_EQ(verdict.colour, c.colour) << c.headline << " " << (c.age ? c.age->count() : -1);
    EXPECT_EQ(verdict.headline, c.headline) << (c.age ? c.age->count() : -1);
  }
}

TEST(Classify, AgeIsFractionalMinutes) {
  // Half a minute past the late threshold is late; exactly on it is not.
  EXPECT_EQ(classify(NOW - 1620min - 30s, DEFAULT, "done", NOW).headline, "Running late");
  EXPECT_EQ(classify(NOW - 1620min, DEFAULT, "done", NOW).headline, "Working normally");
}

TEST(Classify, GreenIsTheAccent) { EXPECT_EQ(theme::GREEN, theme::ACCENT); }

// Anything under 120 s, future ages included, is just now. Below 90 minutes, whole minutes are
// truncated, so 89 min 59 s stays 89. Up to 48 hours the age is given in rounded hours; from 2880
// minutes, in days.
TEST(HumanAge, Table) {
  const struct {
    std::optional<microseconds> ago;
    const char* text;
  } cases[] = {
      {std::nullopt, "never"},   {0s, "just now"},
      {-5min, "just now"},       {-1s, "just now"},
      {119s, "just now"},        {120s, "2 minutes ago"},
      {89min, "89 minutes ago"}, {89min + 59s, "89 minutes ago"},
      {90min, "2 hours ago"},    {150min, "2 hours ago"},  // 2.5 h: ties go to the even neighbour
      {210min, "4 hours ago"},                             // 3.5 h
      {2879min, "48 hours ago"}, {2880min, "2 days ago"},
      {3600min, "2 days ago"},  // 2.5 days
      {5040min, "4 days ago"},  // 3.5 days
  };
  for (const auto& c : cases) {
    const std::optional<Instant> when = c.ago ? std::optional<Instant>(NOW - *c.ago) : std::nullopt;
    EXPECT_EQ(human_age(when, NOW), c.text) << (c.ago ? c.ago->count() : -1);
  }
}

TEST(Thousands, GroupsOfThree) {
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1000), "1,000");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  EXPECT_EQ(thousands(-1234), "-1,234");
}

// Pairs an instant with the offset it was delivered in; the default zero offset shows the UTC
// time.
marker::Timestamp stamp(Instant instant, seconds offset = 0s) { return {instant, offset}; }

// The line holds the start as day-month and hour:minute with seconds dropped, a status label,
// whole seconds of duration truncated (183.9 s shows 183s), rows with commas, and the data date. A
// run with no finish shows three dots, no duration, 0 rows and a question mark for the date.
TEST(HistoryLine, FinishedAndRunningRuns) {
  const Instant start = sys_days{2026y / March / 5} + 14h + 3min + 7s + 123456us;
  marker::Row done;
  done.started_at = stamp(start);
  done.finished_at = stamp(start + 183s + 900000us);
  done.status = "done";
  done.rows = 1234567;
  done.data_to = 2026y / March / 4;
  EXPECT_EQ(row_line(done), "05-Mar 14:03  OK      183s   1,234,567 rows  to 2026-03-04");

  marker::Row running;
  running.started_at = stamp(start);
  running.status = "running";
  EXPECT_EQ(row_line(running), "05-Mar 14:03  ...                    0 rows  to ?");
}

// 23:30 plus a two-hour offset is 01:30 the next day, so day, month and year all roll over. A
// skipped run gets the question-mark label and a zero duration.
TEST(HistoryLine, TimeShownInTheDeliveredOffset) {
  marker::Row row;
  row.started_at = stamp(sys_days{2026y / December / 31} + 23h + 30min, 2h);
  row.finished_at = row.started_at;
  row.status = "skipped";
  EXPECT_EQ(row_line(row), "01-Jan 01:30  ?         0s           0 rows  to ?");
}

// The error goes on its own line, indented nine spaces and cut to 110 characters: all 100 e's,
// then 10 of the 20 f's. An empty error adds no line.
TEST(HistoryLine, FailedRunCarriesItsErrorCutAt110) {
  marker::Row row;
  row.started_at = stamp(NOW);
  row.finished_at = stamp(NOW + 42s);
  row.status = "failed";
  row.error = std::string(100, 'e') + std::string(20, 'f');
  EXPECT_EQ(row_line(row), "05-Mar 14:03  FAIL     42s           0 rows  to ?\n" +
                               std::string(9, ' ') + std::string(100, 'e') + std::string(10, 'f'));
  row.error = "";
  EXPECT_EQ(row_line(row), "05-Mar 14:03  FAIL     42s           0 rows  to ?");
}

}  // namespace
}  // namespace quillfeed::status
