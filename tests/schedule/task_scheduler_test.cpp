// The Windows form of the schedule, run against the fake schtasks, taskkill,
// wevtutil and powershell of tests/fakes, which keep a task store in a
// temporary folder and record every command line they receive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "schedule/detail.h"
#include "schedule/task_scheduler.h"
#include "scoped_env.h"
#include "stand_in.h"
#include "task_xml.h"
#include "testsupport.h"

namespace quillfeed::schedule::windows {
namespace {

namespace fs = std::filesystem;
using quillfeed::schedule::testing::task_field;
using quillfeed::schedule::testing::task_fields;
using quillfeed::schedule::testing::TaskField;
using quillfeed::testing::ScopedEnv;
using quillfeed::testing::source_dir;
using quillfeed::testing::StandInProgram;
using quillfeed::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// The install path used by most tests below; its folder is what the tasks' working directory must
// be.
const std::string AGENT = R"(C:\Quillfeed\agent.exe)";
// The text that apply adds as its last error when it falls back from SYSTEM tasks to tasks of the
// current user.
const std::string NOTICE =
    "Could not schedule as SYSTEM, so these run as the logged-in user instead. They will only "
    "run while someone is signed in to this PC.";

using quillfeed::testing::read_file;

// The earliest coming run of daily times, worked out before and after
// `next_run()` so that a minute turning over in between cannot fail the test.
void expect_next_run_is_earliest_of(const std::vector<std::pair<int, int>>& times,
                                    const std::string& context = "") {
  // The runs are compared as strings and the smallest is kept; an empty result means none has been
  // seen yet.
  const auto earliest = [&] {
    std::string result;
    for (const auto& [hour, minute] : times) {
      const auto run = detail::next_daily_run(hour, minute);
      if (result.empty() || run < result) result = run;
    }
    return result;
  };
  const auto before = earliest();
  const auto got = next_run();
  const auto after = earliest();
  ASSERT_TRUE(got.has_value()) << context;
  // Accepting either bound covers a minute that rolls over between the three calls.
  EXPECT_TRUE(*got == before || *got == after) << context << ": " << *got << " is not " << before;
}

// Each test gets fresh folders for the fakes' state and for temporary files. The environment
// members read state_ and temp_, so those two must stay declared above them, since members are
// built in declaration order.
class FakeTools : public ::testing::Test {
 protected:
  // The fakes log one command per line with tab-separated fields, the program name first, so each
  // line becomes one argument list.
  std::vector<Args> calls() const {
    std::vector<Args> result;
    std::istringstream log(read_file(state_.path() / "calls.log"));
    for (std::string line; std::getline(log, line);) {
      Args args;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) args.push_back(field);
      result.push_back(args);
    }
    return result;
  }
  // Deleting the log makes later checks see only the calls made after this point.
  void forget_calls() const { fs::remove(state_.path() / "calls.log"); }
  // Lines of the fake's log for one program, without the program name.
  std::vector<Args> calls_of(const std::string& program) const {
    std::vector<Args> result;
    for (const auto& call : calls())
      if (call[0] == program) result.push_back(call);
    return result;
  }
  // A task made the way a user would, outside the code under test.
  void make_task(const std::string& hhmm, bool system) const {
    // One time gives one command, so only the first is run; system picks the SYSTEM form,
    // otherwise the form for the current user.
    auto cmd = system ? build_commands(AGENT, {hhmm}) : build_user_commands(AGENT, {hhmm});
    ASSERT_EQ(platform::run_child(cmd.front()).exit_code, 0);
  }
  // Looks straight into the fake's store, so it shows what is stored, even where a listing would
  // hide it.
  bool exists(const std::string& name) const { return fs::exists(state_ / "tasks" / name); }

  TempDir state_;
  TempDir temp_;
  // The fakes come before the inherited PATH, so the code under test finds them first; an unset
  // PATH counts as empty.
  ScopedEnv path_{"PATH", (source_dir() / "tests" / "fakes").string() + ":" +
                              std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
  ScopedEnv state_env_{"QF_FAKE_STATE", state_.path().string()};
  ScopedEnv temp_env_{"TMPDIR", temp_.path().string()};
};

TEST(ScheduleTimes, AcceptsOnlyTwoDigitTwentyFourHourTimes) {
  for (const std::string good : {"00:00", "23:59", "07:30"}) {
    EXPECT_NO_THROW(check_time(good)) << good;
    EXPECT_NO_THROW(build_task_xml(AGENT, good)) << good;
  }
  // A one-digit hour, minute 60, a dot, an empty string, a trailing space and a missing colon are
  // all refused, each with the bad text quoted in the message.
  for (const std::string bad : {"24:00", "9:00", "12:60", "12.00", "", "12:00 ", "1200"}) {
    try {
      build_task_xml(AGENT, bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "'" + bad + "' is not a 24-hour HH:MM time");
    }
  }
}

TEST(ScheduleTimes, CommandListsFailWholeAtTheFirstBadTime) {
  // A bad second time throws rather than returning a list for the good first time.
  EXPECT_THROW(build_commands(AGENT, {"12:00", "25:00"}), InvalidTime);
  EXPECT_THROW(build_user_commands(AGENT, {"12:00", "25:00"}), InvalidTime);
  // The name is the time without its colon, leading zeros kept.
  EXPECT_EQ(task_name("12:00"), "Quillfeed Sync 1200");
  EXPECT_EQ(task_name("07:30"), "Quillfeed Sync 0730");
}

TEST(ScheduleXml, DefinesADailySystemTaskThatSurvivesBatteryAndMissedStarts) {
  // ElementsAre checks every field in document order, so any added, dropped or moved element
  // fails. The task runs daily under the SYSTEM SID, on battery too, starts late after a missed
  // start, ignores a new start while one runs, restarts up to three times ten minutes apart and
  // stops after 40 minutes.
  const std::string settings = "Task/Settings/";
  EXPECT_THAT(
      task_fields(build_task_xml(AGENT, "18:00")),
      ElementsAre(
          TaskField{"?xml", R"(version="1.0" encoding="UTF-16")"}, TaskField{"Task@version", "1.2"},
          TaskField{"Task@xmlns", "http://schemas.microsoft.com/windows/2004/02/mit/task"},
          TaskField{"Task/RegistrationInfo/Description",
                    "Quillfeed daily sync at 18:00. Reads SoftTrade and uploads it."},
          TaskField{"Task/RegistrationInfo/URI", R"(\Quillfeed Sync 1800)"},
          TaskField{"Task/Triggers/CalendarTrigger/StartBoundary", "2026-01-01T18:00:00"},
          TaskField{"Task/Triggers/CalendarTrigger/Enabled", "true"},
          TaskField{"Task/Triggers/CalendarTrigger/ScheduleByDay/DaysInterval", "1"},
          TaskField{"Task/Principals/Principal@id", "Author"},
          TaskField{"Task/Principals/Principal/UserId", "S-1-5-18"},
          TaskField{"Task/Principals/Principal/RunLevel", "HighestAvailable"},
          TaskField{settings + "DisallowStartIfOnBatteries", "false"},
          TaskField{settings + "StopIfGoingOnBatteries", "false"},
          TaskField{settings + "StartWhenAvailable", "true"},
          TaskField{settings + "MultipleInstancesPolicy", "IgnoreNew"},
          TaskField{settings + "RestartOnFailure/Interval", "PT10M"},
          TaskField{settings + "RestartOnFailure/Count", "3"},
          TaskField{settings + "ExecutionTimeLimit", "PT40M"},
          TaskField{settings + "AllowHardTerminate", "true"},
          TaskField{settings + "RunOnlyIfNetworkAvailable", "false"},
          TaskField{settings + "IdleSettings/StopOnIdleEnd", "false"},
          TaskField{settings + "IdleSettings/RestartOnIdle", "false"},
          TaskField{settings + "Enabled", "true"}, TaskField{settings + "Hidden", "false"},
          TaskField{settings + "WakeToRun", "false"}, TaskField{"Task/Actions@Context", "Author"},
          TaskField{"Task/Actions/Exec/Command", R"(C:\Quillfeed\agent.exe)"},
          TaskField{"Task/Actions/Exec/Arguments", "sync"},
          TaskField{"Task/Actions/Exec/WorkingDirectory", R"(C:\Quillfeed)"}));
}

// The reader the test above relies on refuses what a scheduler would refuse.
TEST(ScheduleXml, TheTestsReaderRefusesXmlThatIsNotWellFormed) {
  // Entities are decoded, an empty element gives empty text, and attributes are keyed with "@".
  const std::string head = R"(<?xml version="1.0"?>)";
  EXPECT_EQ(task_fields(head + R"(<a x="1&amp;2"><b>&lt;c&gt;</b><d/></a>)"),
            (std::vector<TaskField>{
                {"?xml", R"(version="1.0")"}, {"a@x", "1&2"}, {"a/b", "<c>"}, {"a/d", ""}}));
  // Crossed tags, text mixed with an element, a bare ampersand, an unclosed element, two roots, an
  // unquoted attribute, an unknown entity, nothing at all and a wrong closing tag must each throw.
  for (const std::string bad : {"<a><b></a></b>", "<a>x<b/></a>", "<a>Tom & Jerry</a>", "<a>",
                                "<a/><b/>", "<a x=1/>", "<a>&bogus;</a>", "", "<a></b>"})
    EXPECT_THROW(task_fields(head + bad), std::invalid_argument) << bad;
  // Without the declaration the reader throws as well.
  EXPECT_THROW(task_fields("<a/>"), std::invalid_argument);
}

TEST(ScheduleXml, EscapesThePathsAndFindsTheirFolder) {
  // Only &, < and > are escaped; quotes stay, and an existing entity is escaped once more, so it
  // reads back as written.
  EXPECT_EQ(esc(R"(a&b<c>d"e'f&lt;)"), R"(a&amp;b&lt;c&gt;d"e'f&amp;lt;)");
  // The ampersand and braces in the path come back exactly, through escaping and reading.
  const auto xml = build_task_xml(R"(C:\Tom & Jerry\{cwd}\agent.exe)", "12:00");
  EXPECT_EQ(task_field(xml, "Task/Actions/Exec/Command"), R"(C:\Tom & Jerry\{cwd}\agent.exe)");
  EXPECT_EQ(task_field(xml, "Task/Actions/Exec/WorkingDirectory"), R"(C:\Tom & Jerry\{cwd})");

  // The folder is the text before the last slash or backslash; a drive root keeps its backslash, a
  // bare name gives "." and forward slashes work too.
  const std::vector<std::pair<std::string, std::string>> folders = {
      {R"(C:\Quillfeed\agent.exe)", R"(C:\Quillfeed)"},
      {R"(C:\agent.exe)", R"(C:\)"},
      {"agent.exe", "."},
      {"D:/tools/agent.exe", "D:/tools"},
      {"/opt/quillfeed/agent", "/opt/quillfeed"},
  };
  for (const auto& [exe, folder] : folders)
    EXPECT_EQ(task_field(build_task_xml(exe, "12:00"), "Task/Actions/Exec/WorkingDirectory"),
              folder)
        << exe;
}

TEST(ScheduleCommands, SystemAndUserFormsInTheOrderOfTheTimes) {
  // One command per time, in the order given, without sorting.
  EXPECT_THAT(build_commands(AGENT, {"12:00", "07:30"}),
              ElementsAre(Args{"schtasks", "/create", "/f", "/tn", "Quillfeed Sync 1200", "/tr",
                               R"("C:\Quillfeed\agent.exe" sync)", "/sc", "daily", "/st", "12:00",
                               "/ru", "SYSTEM", "/rl", "HIGHEST"},
                          Args{"schtasks", "/create", "/f", "/tn", "Quillfeed Sync 0730", "/tr",
                               R"("C:\Quillfeed\agent.exe" sync)", "/sc", "daily", "/st", "07:30",
                               "/ru", "SYSTEM", "/rl", "HIGHEST"}));
  // The user form is the system form without /ru and /rl.
  EXPECT_THAT(
      build_user_commands(AGENT, {"12:00"}),
      ElementsAre(Args{"schtasks", "/create", "/f", "/tn", "Quillfeed Sync 1200", "/tr",
                       R"("C:\Quillfeed\agent.exe" sync)", "/sc", "daily", "/st", "12:00"}));
  // Through the C runtime's quoting the task-run value stays one argument.
  EXPECT_EQ(
      platform::windows_command_line(build_user_commands(AGENT, {"12:00"}).front()),
      R"(schtasks /create /f /tn "Quillfeed Sync 1200" /tr "\"C:\Quillfeed\agent.exe\" sync" /sc daily /st 12:00)");
}

TEST(ScheduleCommands, BatchLinesQuoteSpacesAndKeepCmdCharactersLiteral) {
  // Arguments without spaces or quotes pass unchanged; others are wrapped in quotes, with inner
  // quotes written as \".
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"/create", "/create"},
      {"daily", "daily"},
      {"12:00", "12:00"},
      {"Quillfeed Sync 1200", R"("Quillfeed Sync 1200")"},
      {R"("C:\Program Files\Q\agent.exe" sync)", R"("\"C:\Program Files\Q\agent.exe\" sync")"},
  };
  for (const auto& [arg, expected] : quoted) EXPECT_EQ(bat_quote(arg), expected) << arg;

  EXPECT_EQ(
      batch_line(build_commands(AGENT, {"12:00"}).front()),
      R"(schtasks /create /f /tn "Quillfeed Sync 1200" /tr "\"C:\Quillfeed\agent.exe\" sync" /sc daily /st 12:00 /ru SYSTEM /rl HIGHEST)");
  // cmd.exe sees the path outside its quotes (it ignores the backslashes), so
  // its operators get carets there; "%" is doubled everywhere.
  EXPECT_EQ(batch_line({"schtasks", "/tr", R"("C:\100% & co\a^b|c<d>.exe" sync)"}),
            R"(schtasks /tr "\"C:\100%% ^& co\a^^b^|c^<d^>.exe\" sync")");
  // Outside any quotes the same rules hold: a caret before & and "%" doubled.
  EXPECT_EQ(batch_line({"x", "a&b", "50%"}), "x a^&b 50%%");
}

TEST_F(FakeTools, RunPassesArgumentsAsTheyAreAndReturnsFailures) {
  // A failing command comes back with its exit code and error text instead of throwing; only a
  // program that cannot be started throws OsError.
  const auto result = run({"schtasks", "/query", "/tn", "No Such Task"});
  EXPECT_EQ(result.code, 1);
  EXPECT_THAT(result.err, HasSubstr("cannot find"));
  EXPECT_THAT(calls(), ElementsAre(Args{"schtasks", "/query", "/tn", "No Such Task"}));
  // Standard input is the null device: a reader ends at once.
  EXPECT_EQ(run({"cat"}).code, 0);
  EXPECT_THROW(run({"quillfeed-no-such-program"}), platform::OsError);
}

TEST_F(FakeTools, CreatesFromAUtf16DefinitionInATemporaryFileThatIsRemoved) {
  // The definition goes to a file passed after /xml, so the task's full settings reach the
  // scheduler.
  const auto result = create_from_xml(AGENT, "18:00");
  EXPECT_EQ(result.code, 0) << result.err;
  const auto call = calls().at(0);
  ASSERT_EQ(call.size(), 7u);
  EXPECT_EQ(Args(call.begin(), call.end() - 1),
            (Args{"schtasks", "/create", "/f", "/tn", "Quillfeed Sync 1800", "/xml"}));
  // The file lies under TMPDIR and is gone after the call, leaving the folder empty.
  const fs::path file = call.back();
  EXPECT_EQ(file.extension(), ".xml");
  EXPECT_THAT(file.string(), ::testing::StartsWith(temp_.path().string()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  // The expected bytes are a UTF-16LE byte order mark, then each character followed by a zero
  // byte, which is right here because the XML is all ASCII.
  std::string expected = "\xFF\xFE";
  for (char c : build_task_xml(AGENT, "18:00")) expected += {c, '\0'};
  EXPECT_EQ(read_file(state_ / "Quillfeed Sync 1800.xml"), expected);
  EXPECT_EQ(task_state("Quillfeed Sync 1800"), TaskState::present);

  // The bad time is refused before any program runs, so the log keeps only the creation and
  // task_state's query.
  EXPECT_THROW(create_from_xml(AGENT, "9:00"), InvalidTime);
  EXPECT_EQ(calls().size(), 2u);  // the creation and the query, nothing for 9:00
}

// A refused query says nothing a program may read in any language; only the
// scheduler's API (absent here) could tell "denied" from "not there".
TEST_F(FakeTools, ARefusedQueryIsNotTakenForATaskInAnyLanguage) {
  // The fake refuses this user's queries of SYSTEM tasks; a refused query must count as absent,
  // never present, whatever text schtasks prints.
  ScopedEnv protect("QF_FAKE_PROTECT_SYSTEM", "1");
  ASSERT_EQ(create_from_xml(AGENT, "12:00").code, 0);
  make_task("07:30", false);
  for (const char* lang : {"en", "de", "fr", "codes"}) {
    ScopedEnv language("QF_FAKE_LANG", lang);
    EXPECT_EQ(task_state("Quillfeed Sync 1200"), TaskState::absent) << lang;
    EXPECT_EQ(task_state("Quillfeed Sync 0730"), TaskState::present) << lang;
    EXPECT_EQ(task_state("Quillfeed Sync 1800"), TaskState::absent) << lang;
    // The listing shows only the user's own task, with its next run as the listing gives it.
    EXPECT_THAT(existing(), ElementsAre(ListedTask{"Quillfeed Sync 0730", "12/17/2026 07:30:00"}));
  }
  remove_all();
  // remove_all deletes only what the listing showed, so the hidden SYSTEM task stays.
  EXPECT_TRUE(exists("Quillfeed Sync 1200"));  // a user cannot remove what it cannot list
  EXPECT_FALSE(exists("Quillfeed Sync 0730"));
  // No task left is visible, so there is no next run.
  EXPECT_EQ(next_run(), std::nullopt);
}

// What the scheduling concludes comes from exit codes and listings, so it is
// the same whatever language schtasks speaks, or when it says nothing at all.
TEST_F(FakeTools, SchedulingHoldsWhateverLanguageTheToolSpeaks) {
  for (const char* lang : {"de", "fr", "codes"}) {
    ScopedEnv language("QF_FAKE_LANG", lang);
    // A SYSTEM task from outside is made on each pass, so apply must delete it as well.
    make_task("06:00", true);
    auto result = apply(AGENT, {"07:30", "12:00"});
    EXPECT_EQ(result.made, 2) << lang;
    EXPECT_EQ(result.ran_as, "SYSTEM") << lang;
    EXPECT_TRUE(result.errors.empty()) << lang;
    EXPECT_FALSE(exists("Quillfeed Sync 0600")) << lang;
    EXPECT_TRUE(verify({"07:30", "12:00"}).ok) << lang;
    EXPECT_THAT(verify({"18:00"}).missing, ElementsAre("Quillfeed Sync 1800")) << lang;
    {
      // The inner scope limits the refused SYSTEM creation to the 18:00 apply.
      ScopedEnv no_system("QF_FAKE_FAIL_CREATE", "system");
      result = apply(AGENT, {"18:00"});
      EXPECT_EQ(result.made, 1) << lang;
      EXPECT_EQ(result.ran_as, "this user") << lang;
      EXPECT_EQ(result.errors.back(), NOTICE) << lang;
    }
    // Clearing everything lets the next language start from an empty store.
    remove_all();
    EXPECT_TRUE(existing().empty()) << lang;
  }
}

TEST_F(FakeTools, ApplyReplacesTheOldTasksAndReportsWhatIsListedAfterwards) {
  make_task("06:00", true);
  // The log is cleared so that the sequence below leaves out make_task's own creation.
  forget_calls();
  const auto result = apply(AGENT, {"07:30", "12:00"});
  EXPECT_EQ(result.made, 2);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.ran_as, "SYSTEM");
  EXPECT_FALSE(exists("Quillfeed Sync 0600"));

  auto sequence = calls();
  ASSERT_EQ(sequence.size(), 7u);
  // Entries 2 and 3 are the creations, whose last argument is a temporary file path that changes
  // on each run.
  for (size_t i : {2, 3}) sequence[i].back() = "<file>";
  // Apply lists once, deletes the old tasks, creates each time from XML, queries each new task to
  // confirm it, then lists again for the report.
  EXPECT_THAT(
      sequence,
      ElementsAre(Args{"schtasks", "/query", "/fo", "csv", "/nh"},
                  Args{"schtasks", "/delete", "/tn", "Quillfeed Sync 0600", "/f"},
                  Args{"schtasks", "/create", "/f", "/tn", "Quillfeed Sync 0730", "/xml", "<file>"},
                  Args{"schtasks", "/create", "/f", "/tn", "Quillfeed Sync 1200", "/xml", "<file>"},
                  Args{"schtasks", "/query", "/tn", "Quillfeed Sync 0730"},
                  Args{"schtasks", "/query", "/tn", "Quillfeed Sync 1200"},
                  Args{"schtasks", "/query", "/fo", "csv", "/nh"}));
  expect_next_run_is_earliest_of({{7, 30}, {12, 0}});
}

TEST_F(FakeTools, ApplyFallsBackToTheUserWhenSystemTasksCannotBeMade) {
  // Each refused SYSTEM creation leaves its error, the user form then makes both tasks, and NOTICE
  // comes last.
  ScopedEnv fail("QF_FAKE_FAIL_CREATE", "system");
  const auto result = apply(AGENT, {"07:30", "12:00"});
  EXPECT_EQ(result.ran_as, "this user");
  EXPECT_EQ(result.made, 2);
  EXPECT_THAT(result.errors,
              ElementsAre("ERROR: Access is denied.", "ERROR: Access is denied.", NOTICE));
  EXPECT_THAT(calls(), ::testing::Contains(build_user_commands(AGENT, {"12:00"}).front()));
}

TEST_F(FakeTools, ApplyReportsTasksThatNeitherRouteCouldMake) {
  // With both routes refused, ran_as stays SYSTEM and the last of the five errors names every task
  // that was not made.
  ScopedEnv fail("QF_FAKE_FAIL_CREATE", "all");
  const auto result = apply(AGENT, {"07:30", "12:00"});
  EXPECT_EQ(result.ran_as, "SYSTEM");
  EXPECT_EQ(result.made, 0);
  ASSERT_EQ(result.errors.size(), 5u);
  EXPECT_EQ(result.errors.back(), "not scheduled: Quillfeed Sync 0730, Quillfeed Sync 1200");
}

TEST_F(FakeTools, ApplyTrustsTheSchedulerOverACreationsExitCode) {
  // Here the fake stores the task but reports failure; the follow-up query finds it, so it counts
  // as made, its error is kept, and the user route with /tr is never tried.
  ScopedEnv fail("QF_FAKE_FAIL_CREATE", "stored");
  const auto result = apply(AGENT, {"12:00"});
  EXPECT_EQ(result.ran_as, "SYSTEM");
  EXPECT_EQ(result.made, 1);
  EXPECT_THAT(result.errors,
              ElementsAre("ERROR: One or more of the specified arguments are not valid."));
  for (const auto& call : calls()) EXPECT_THAT(call, ::testing::Not(::testing::Contains("/tr")));
}

TEST_F(FakeTools, ApplyRejectsABadTimeAfterRemovingTheOldTasks) {
  // The old tasks are deleted before the times are checked, so a bad time leaves none behind.
  make_task("06:00", true);
  EXPECT_THROW(apply(AGENT, {"12:00", "9:00"}), InvalidTime);
  EXPECT_FALSE(exists("Quillfeed Sync 0600"));
}

TEST_F(FakeTools, ElevatedRouteRunsABatchFileBehindOnePrompt) {
  // A temporary folder with an apostrophe, which the script must double.
  TempDir odd;
  // PowerShell's single-quoted strings need an apostrophe doubled, which the regex below checks as
  // "it''s".
  const fs::path temp = odd / "it's";
  fs::create_directory(temp);
  ScopedEnv temp_env("TMPDIR", temp.string());
  const std::string agent = R"(C:\Program Files\Q&A\agent.exe)";

  // All three tasks are confirmed and the batch file is removed from the temporary folder
  // afterwards.
  const auto result = apply_elevated(agent, {"07:30", "12:00", "18:00"});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "Schedule created (3 task(s) confirmed).");
  EXPECT_TRUE(fs::is_empty(temp));

  const auto prompt = calls_of("powershell").at(0);
  ASSERT_EQ(prompt.size(), 4u);
  EXPECT_EQ(Args(prompt.begin(), prompt.begin() + 3),
            (Args{"powershell", "-NoProfile", "-Command"}));
  EXPECT_THAT(prompt[3], ::testing::MatchesRegex(
                             R"(\$p = Start-Process -FilePath '.*/it''s/.*\.bat' -Verb RunAs )"
                             R"(-Wait -PassThru -WindowStyle Hidden; exit \$p\.ExitCode)"));
  // The batch is "@echo off", the rights lines, then one SYSTEM creation per time, each line
  // ending in CRLF; the "&" in the path gets its caret.
  std::string expected = "@echo off\r\n";
  for (const auto& line : rights_commands(R"(C:\Program Files\Q&A)", platform::data_folder()))
    expected += batch_line(line) + "\r\n";
  for (const auto& hhmm : {"07:30", "12:00", "18:00"})
    expected += "schtasks /create /f /tn \"" + task_name(hhmm) +
                R"(" /tr "\"C:\Program Files\Q^&A\agent.exe\" sync" /sc daily /st )" + hhmm +
                " /ru SYSTEM /rl HIGHEST\r\n";
  EXPECT_EQ(read_file(state_ / "elevated.bat"), expected);
}

TEST(ScheduleCommands, ABatchOutsideTheOemCodePageSwitchesCmdToUtf8) {
  // The batch starts by switching cmd to code page 65001 (UTF-8), and the path's letters are
  // written as they are.
  const std::string agent = "C:\\Programme\\\u0141\u00f3d\u017a\\agent.exe";
  const auto batch = elevated_batch(agent, {"07:30"});
  EXPECT_TRUE(batch.starts_with("@echo off\r\nchcp 65001 >nul\r\n")) << batch;
  EXPECT_THAT(batch, HasSubstr("/tr \"\\\"" + agent + "\\\" sync\" "));
}

TEST_F(FakeTools, ElevatedRouteReportsADeclinedPromptOrMissingTasks) {
  {
    // The text of PowerShell's error becomes the message.
    ScopedEnv decline("QF_FAKE_ELEVATION", "decline");
    const auto result = apply_elevated(AGENT, {"12:00"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message,
              "Start-Process : This command cannot be run due to the error: The operation was "
              "canceled by the user.");
  }
  {
    // With no error text, a fixed message says the prompt was declined.
    ScopedEnv decline("QF_FAKE_ELEVATION", "silent");
    EXPECT_EQ(apply_elevated(AGENT, {"12:00"}).message, "The administrator prompt was declined.");
  }
  {
    // The prompt succeeds but no task appears, so the message names each missing task.
    ScopedEnv idle("QF_FAKE_ELEVATION", "idle");
    const auto result = apply_elevated(AGENT, {"07:30", "12:00"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message,
              "The prompt was accepted but Quillfeed Sync 0730, Quillfeed Sync 1200 did not "
              "appear.");
  }
  forget_calls();
  // A bad time throws before anything runs, so no log file is even made.
  EXPECT_THROW(apply_elevated(AGENT, {"12:00", "12.00"}), InvalidTime);
  EXPECT_FALSE(fs::exists(state_ / "calls.log"));
}

TEST_F(FakeTools, ListingKeepsTheSystemsTasksFromTheCsv) {
  TempDir dir;
  const auto listing = dir / "listing.csv";
  // The rows test a name with one leading backslash, another folder's task, two backslashes with
  // surrounding spaces, a row holding only a name, a blank line and an unrelated task; only the
  // three Quillfeed tasks are kept, the leading backslashes removed.
  std::ofstream(listing, std::ios::binary)
      << "\"\\Quillfeed Sync 1200\",\"12/17/2026 12:00:00\",\"Ready\"\r\n"
      << "\"\\Microsoft\\Windows\\Defrag\\ScheduledDefrag\",\"N/A\",\"Ready\"\r\n"
      << "  \"\\\\Quillfeed Sync 0730\",\"N/A\",\"Disabled\"  \r\n"
      << "\"\\Folder\\Quillfeed Sync 0900\"\r\n"
      << "\r\n"
      << "\"Backup\",\"12/17/2026 01:00:00\",\"Ready\"\r\n";
  ScopedEnv fake("QF_FAKE_LISTING", listing.string());
  EXPECT_THAT(existing(), ElementsAre(ListedTask{"Quillfeed Sync 1200", "12/17/2026 12:00:00"},
                                      ListedTask{"Quillfeed Sync 0730", "N/A"},
                                      ListedTask{"Folder\\Quillfeed Sync 0900", ""}));
  // Tasks that cannot be asked for their definitions have no next run.
  EXPECT_EQ(next_run(), std::nullopt);
}

// The next run comes from the tasks' definitions, not from the listing's
// words and dates, which change with the system's language.
TEST_F(FakeTools, NextRunComesFromTheDefinitionsInAnyLanguage) {
  // An empty store has no next run.
  EXPECT_EQ(next_run(), std::nullopt);
  make_task("12:00", true);
  make_task("07:30", false);
  // The listing's next-run column holds German text, which next_run must not read.
  ScopedEnv german_dates("QF_FAKE_NEXT_RUN", "Nicht zutreffend");
  for (const char* lang : {"en", "de", "codes"}) {
    ScopedEnv language("QF_FAKE_LANG", lang);
    expect_next_run_is_earliest_of({{12, 0}, {7, 30}}, lang);
  }
  // With the fake's tasks disabled, no next run is reported.
  ScopedEnv off("QF_FAKE_DISABLED", "1");
  EXPECT_EQ(next_run(), std::nullopt);
  // Read in UTF-16, as schtasks may write it.
  std::string utf16;
  for (char c : std::string("<Task><StartBoundary>2026-01-01T18:30:00</StartBoundary></Task>"))
    utf16 += std::string{c, '\0'};
  // UTF-16 bytes are read as given, and the definition's start time becomes its next daily run; a
  // disabled definition gives an empty string.
  EXPECT_EQ(next_run_of_xml(utf16), detail::next_daily_run(18, 30));
  EXPECT_EQ(next_run_of_xml("<Task><Enabled>false</Enabled></Task>"), "");
}

// The rights the elevated batch gives: accounts by SID, whatever the
// language of the system; the programs read-only for users, the logs not.
TEST(ScheduleCommands, FolderRightsNameAccountsBySid) {
  // The logs folder is made first; then the install, data and logs folders each get Administrators
  // as owner, then their inherited rights replaced by full control for SYSTEM and Administrators,
  // plus read-and-run for users, or modify on the logs.
  const auto lines = rights_commands(R"(C:\Quill feed)", "C:/ProgramData/Quillfeed");
  const std::string logs = (fs::path("C:/ProgramData/Quillfeed") / "logs").string();
  // A leading "*" makes icacls read the account as a SID.
  const Args grant = {"/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                      "*S-1-5-32-544:(OI)(CI)F"};
  auto granted = [&](const std::string& folder, const std::string& users) {
    Args line = {"icacls", folder};
    line.insert(line.end(), grant.begin(), grant.end());
    line.insert(line.end(), {"*S-1-5-32-545:" + users, "/q"});
    return line;
  };
  auto owned = [](const std::string& folder) {
    return Args{"icacls", folder, "/setowner", "*S-1-5-32-544", "/q"};
  };
  EXPECT_THAT(lines, ElementsAre(Args{"mkdir", logs}, owned(R"(C:\Quill feed)"),
                                 granted(R"(C:\Quill feed)", "(OI)(CI)RX"),
                                 owned("C:/ProgramData/Quillfeed"),
                                 granted("C:/ProgramData/Quillfeed", "(OI)(CI)RX"), owned(logs),
                                 granted(logs, "(OI)(CI)M")));
  // Only the path with a space gets quotes; the (OI)(CI) parts go through as they are.
  EXPECT_EQ(batch_line(lines[2]),
            R"(icacls "C:\Quill feed" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F )"
            R"(*S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /q)");
}

TEST_F(FakeTools, KillingEndsOnlyTheAgentOfTheInstallFolder) {
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };
  TempDir places;
  StandInProgram ours(places / "Quillfeed" / "agent.exe");
  StandInProgram status(places / "Quillfeed" / "Quillfeed Status.exe");
  StandInProgram other(places / "Other Vendor" / "agent.exe");
  ASSERT_TRUE(ours.running());
  ASSERT_TRUE(other.running());

  EXPECT_TRUE(kill_running_agents(places / "Quillfeed", sink));
  // The test expects the status of a process ended by signal 9, 128 plus 9.
  EXPECT_EQ(ours.wait(), 128 + 9);
  EXPECT_TRUE(other.running());
  EXPECT_TRUE(status.running());  // only the agent holds the run's lock
  // A second call finds nothing and returns false; neither call uses taskkill.
  EXPECT_FALSE(kill_running_agents(places / "Quillfeed", sink));
  EXPECT_TRUE(calls_of("taskkill").empty());
  EXPECT_THAT(log, ElementsAre("  cleared a running agent", "  no agent was running"));
}

TEST_F(FakeTools, TaskHistoryIsSwitchedOnOrTheErrorLogged) {
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };
  // Task history is switched on with wevtutil's "sl" and "/e:true" on the scheduler's operational
  // log.
  EXPECT_TRUE(enable_task_history(sink));
  EXPECT_THAT(calls(), ElementsAre(Args{"wevtutil", "sl",
                                        "Microsoft-Windows-TaskScheduler/Operational", "/e:true"}));
  // The 60 extra characters make the message longer than 80, so the log shows it without its
  // leading spaces and cut to 80 characters.
  const std::string error = "Failed to save configuration or activate log. " + std::string(60, 'x');
  ScopedEnv fail("QF_FAKE_WEVTUTIL_ERROR", "  " + error);
  EXPECT_FALSE(enable_task_history(sink));
  EXPECT_THAT(log, ElementsAre("  task history enabled",
                               "  could not enable task history: " + error.substr(0, 80)));
}

}  // namespace
}  // namespace quillfeed::schedule::windows
