// The cron form of the schedule against the real crontab program. The tests
// run as root; a throwaway user, made for the suite and removed after it, owns
// the only crontab they touch, and the system file lives in a temporary
// folder. The ordinary-user form runs as that user in whole agent processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/platform.h"
#include "programs/agent/schedule_cli.h"
#include "schedule/cron.h"
#include "scoped_env.h"
#include "stand_in.h"
#include "testsupport.h"

namespace quillfeed::schedule::cron {
namespace {

namespace fs = std::filesystem;
using quillfeed::testing::agent_program;
using quillfeed::testing::ScopedEnv;
using quillfeed::testing::StandInProgram;
using quillfeed::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The space in the folder makes every cron line quote its paths, as in cd '/opt/quill feed'.
const std::string AGENT = "/opt/quill feed/agent";
// apply adds this as its last error whenever it falls back to the user's crontab, and the agent
// prints it as a note.
const std::string NOTICE =
    "Could not schedule as SYSTEM, so these run as the logged-in user instead. They will only "
    "run while someone is signed in to this PC.";
// Only the date part of a next-run string is left open, because the test cannot know which day
// comes next; callers append the expected HH:MM.
const std::string WHEN = "[0-9]{4}-[0-9]{2}-[0-9]{2} ";

using quillfeed::testing::read_file;

// Every child's exit_code, out and err are read from here. crontab, useradd and runuser are all
// run this way.
platform::ChildResult run(const std::vector<std::string>& argv) {
  return platform::run_child(argv);
}

// The throwaway user is shared by the whole suite, while each test gets a fresh temporary folder,
// system-file path and environment overrides.
class Cron : public ::testing::Test {
 protected:
  // Needs root because it adds a user. If useradd fails, the suite's tests fail instead of
  // touching a real account.
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::is_admin()) << "the cron tests make a throwaway user and need root";
    std::random_device random;
    // A random suffix of at most six digits, e.g. qfsched42, keeps the name from clashing with an
    // existing user.
    user_ = "qfsched" + std::to_string(random() % 1000000);
    const auto made = run({"useradd", "--no-create-home", "--shell", "/bin/sh", user_});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  // user_ stays empty when the root check failed before a name was picked, so nothing is removed.
  // The crontab goes before the user that owns it.
  static void TearDownTestSuite() {
    if (user_.empty()) return;
    run({"crontab", "-u", user_, "-r"});
    run({"userdel", user_});
  }
  // Clears the throwaway user's crontab so each test starts with none. The exit code is ignored
  // because `crontab -r` fails when there is nothing to remove. The folder permissions let that
  // user read the system file and run the copied agent.
  void SetUp() override {
    run({"crontab", "-u", user_, "-r"});
    // The throwaway user reads the system file too.
    fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }

  // A missing crontab makes `crontab -l` fail, and that also reads as "", so tests cannot tell no
  // crontab from an empty one.
  std::string user_crontab() const {
    const auto listed = run({"crontab", "-u", user_, "-l"});
    return listed.exit_code == 0 ? listed.out : "";
  }
  // Installing a file with crontab replaces the user's whole crontab with the given text.
  void set_user_crontab(const std::string& text) const {
    const auto file = dir_ / "crontab.txt";
    std::ofstream(file) << text;
    ASSERT_EQ(run({"crontab", "-u", user_, file.string()}).exit_code, 0);
  }
  // The agent program run as the throwaway user, with this test's settings;
  // from a copy in the test's folder, as the build folder may be closed to it.
  platform::ChildResult agent_as_user(const std::vector<std::string>& args) const {
    // The copy is made once per test. Without the exists check, copy_file would throw on a second
    // call because the target is already there.
    const auto agent = dir_ / "agent";
    if (!fs::exists(agent)) fs::copy_file(agent_program(), agent);
    // env -i drops the test's environment, so only PATH and the cron file reach the agent. The
    // fixture's QUILLFEED_CRONTAB override with -u is not passed on.
    std::vector<std::string> argv = {"runuser",
                                     "-u",
                                     user_,
                                     "--",
                                     "env",
                                     "-i",
                                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "QUILLFEED_CRON_FILE=" + cron_file_.string(),
                                     agent.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Set once in SetUpTestSuite before any fixture is built, so crontab_env_ below already sees the
  // name.
  static inline std::string user_;
  TempDir dir_;
  // Must be declared after dir_, because members are built in declaration order and this path is
  // derived from it.
  fs::path cron_file_ = dir_ / "quillfeed";
  // These ScopedEnv members point the in-process schedule code at the temporary system file and at
  // the throwaway user's crontab for the life of each test.
  ScopedEnv cron_file_env_{"QUILLFEED_CRON_FILE", cron_file_.string()};
  ScopedEnv crontab_env_{"QUILLFEED_CRONTAB", "crontab -u " + user_};
};

// Hours and minutes lose their leading zeros: 07:30 becomes "30 7". The root form adds the user
// field "root", and the tag ends in HHMM. The test also traces the quoting: "it's 100%" turns into
// 'it'\''s 100'\%'', where each quote closes, escapes and reopens.
TEST(CronLines, OneTaggedLinePerTimeThatCronAndTheShellKeepLiteral) {
  EXPECT_EQ(cron_line(AGENT, "07:30", true),
            "30 7 * * * root cd '/opt/quill feed' && '/opt/quill feed/agent' sync "
            "# Quillfeed Sync 0730");
  // A bare program name has the folder ".", so the line changes into the current folder.
  EXPECT_EQ(cron_line("agent", "00:05", false),
            "5 0 * * * cd '.' && 'agent' sync # Quillfeed Sync 0005");
  // cron would end the command at a bare "%"; the shell would end the quote at "'".
  EXPECT_EQ(cron_line("/srv/it's 100%/agent", "23:59", false),
            R"(59 23 * * * cd '/srv/it'\''s 100'\%'' && '/srv/it'\''s 100'\%'/agent' sync )"
            "# Quillfeed Sync 2359");
  // A newline would split the entry into two cron lines. It is refused with invalid_argument
  // rather than InvalidTime.
  EXPECT_THROW(cron_line("/srv/a\nb/agent", "12:00", false), std::invalid_argument);
  // Every bad form must throw InvalidTime with this exact message; "9:00" shows the hour needs two
  // digits. If no exception is thrown, ADD_FAILURE marks the test failed.
  for (const std::string bad : {"24:00", "9:00", "12:60", "12.00"}) {
    try {
      cron_line(AGENT, bad, true);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const InvalidTime& e) {
      EXPECT_EQ(std::string(e.what()), "'" + bad + "' is not a 24-hour HH:MM time");
    }
  }
  // Only an active line's trailing "Quillfeed Sync" comment counts as a tag, so a commented-out
  // line or a foreign comment yields "".
  EXPECT_EQ(tag_of("30 7 * * * x # Quillfeed Sync 0730"), "Quillfeed Sync 0730");
  EXPECT_EQ(tag_of("# 30 7 * * * x # Quillfeed Sync 0730"), "");  // commented out
  EXPECT_EQ(tag_of("30 7 * * * backup # nightly"), "");
}

TEST_F(Cron, AsRootTasksGoToTheSystemFileAndAreReadBack) {
  const auto result = apply(AGENT, {"07:30", "12:00"});
  EXPECT_EQ(result.made, 2);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.ran_as, "SYSTEM");
  EXPECT_EQ(read_file(cron_file_),
            cron_line(AGENT, "07:30", true) + "\n" + cron_line(AGENT, "12:00", true) + "\n");
  // Mode 0644: cron reads it, and ordinary users can read it but not change it.
  EXPECT_EQ(fs::status(cron_file_).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read |
                                                      fs::perms::others_read);
  EXPECT_EQ(user_crontab(), "");

  // present and missing keep the order of the times asked for.
  const auto check = verify({"07:30", "12:00", "18:00"});
  EXPECT_THAT(check.present, ElementsAre("Quillfeed Sync 0730", "Quillfeed Sync 1200"));
  EXPECT_THAT(check.missing, ElementsAre("Quillfeed Sync 1800"));
  const auto listed = existing();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Quillfeed Sync 0730");
  EXPECT_THAT(listed[0].next_run, ::testing::MatchesRegex(WHEN + "07:30"));
  EXPECT_THAT(listed[1].next_run, ::testing::MatchesRegex(WHEN + "12:00"));
  // The fixed-width date and time text sorts like time itself, so the string minimum is the
  // earliest run.
  EXPECT_EQ(next_run(), std::min(listed[0].next_run, listed[1].next_run));

  // A new apply replaces the old tasks.
  EXPECT_EQ(apply(AGENT, {"18:00"}).made, 1);
  // Only the 18:00 line remains; the earlier tasks were replaced, not added to.
  EXPECT_EQ(read_file(cron_file_), cron_line(AGENT, "18:00", true) + "\n");
  remove_all();
  EXPECT_FALSE(fs::exists(cron_file_));
  // With no file left, there is no next run at all.
  EXPECT_EQ(next_run(), std::nullopt);
}

TEST_F(Cron, TasksThatCronWouldNotRunAreReportedMissing) {
  // Each test builds the file through apply first, then damages it the way cron would notice.
  ASSERT_EQ(apply(AGENT, {"07:30", "12:00"}).made, 2);
  // Someone comments one line out.
  std::ofstream(cron_file_) << "# " << cron_line(AGENT, "07:30", true) << "\n"
                            << cron_line(AGENT, "12:00", true) << "\n";
  auto check = verify({"07:30", "12:00"});
  EXPECT_FALSE(check.ok);
  EXPECT_THAT(check.missing, ElementsAre("Quillfeed Sync 0730"));

  // cron ignores a system file that others may write, and a last line without a line break.
  fs::permissions(cron_file_, fs::perms::others_write, fs::perm_options::add);
  // With others allowed to write the file, cron would skip it, so even a well-formed line reads as
  // missing and nothing is listed.
  EXPECT_THAT(verify({"12:00"}).missing, ElementsAre("Quillfeed Sync 1200"));
  EXPECT_TRUE(existing().empty());
  // The rewrite keeps the file's existing mode. Removing others' write next leaves the missing
  // final line break as the only fault.
  std::ofstream(cron_file_) << cron_line(AGENT, "12:00", true);
  fs::permissions(cron_file_, fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(task_state("Quillfeed Sync 1200"), TaskState::absent);
}

TEST_F(Cron, FallsBackToTheUsersCrontabAndKeepsItsOtherLines) {
  set_user_crontab("0 1 * * * /usr/bin/true # nightly\n");
  // The parent folder does not exist, so the system file cannot be written and apply must fall
  // back.
  ScopedEnv unwritable("QUILLFEED_CRON_FILE", (dir_ / "missing-folder" / "quillfeed").string());
  const auto result = apply(AGENT, {"07:30", "12:00"});
  EXPECT_EQ(result.ran_as, "this user");
  EXPECT_EQ(result.made, 2);
  // Two times give three errors here, with the notice last.
  ASSERT_EQ(result.errors.size(), 3u);
  EXPECT_EQ(result.errors.back(), NOTICE);
  // The user's own line stays first and the tagged lines follow in time order.
  EXPECT_EQ(user_crontab(), "0 1 * * * /usr/bin/true # nightly\n" +
                                cron_line(AGENT, "07:30", false) + "\n" +
                                cron_line(AGENT, "12:00", false) + "\n");
  EXPECT_TRUE(verify({"07:30", "12:00"}).ok);

  remove_all();
  // remove_all deletes only tagged lines and leaves the user's own line.
  EXPECT_EQ(user_crontab(), "0 1 * * * /usr/bin/true # nightly\n");
}

TEST_F(Cron, ReportsTasksThatNeitherRouteCouldMake) {
  ScopedEnv unwritable("QUILLFEED_CRON_FILE", (dir_ / "missing-folder" / "quillfeed").string());
  // Appending "-gone" names a user that does not exist, so the crontab route fails too.
  ScopedEnv no_user("QUILLFEED_CRONTAB", "crontab -u " + user_ + "-gone");
  const auto result = apply(AGENT, {"07:30", "12:00"});
  // When both routes fail, ran_as still reports the system route.
  EXPECT_EQ(result.ran_as, "SYSTEM");
  EXPECT_EQ(result.made, 0);
  ASSERT_FALSE(result.errors.empty());
  EXPECT_EQ(result.errors.back(), "not scheduled: Quillfeed Sync 0730, Quillfeed Sync 1200");
}

TEST_F(Cron, ElevatedRouteRunsTheAgentsOwnApplyAsRoot) {
  const auto agent = agent_program().string();
  {
    // QUILLFEED_ELEVATE sets the command that runs the agent as root. "env" runs it directly in
    // this already-root test.
    ScopedEnv elevate("QUILLFEED_ELEVATE", "env");
    const auto result = apply_elevated(agent, {"07:30", "12:00"});
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "Schedule created (2 task(s) confirmed).");
    EXPECT_THAT(read_file(cron_file_), HasSubstr(cron_line(agent, "12:00", true)));
  }
  {
    // "false" exits with failure, which apply_elevated reports as a declined prompt.
    ScopedEnv declined("QUILLFEED_ELEVATE", "false");
    const auto result = apply_elevated(agent, {"18:00"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "The administrator prompt was declined.");
  }
  // A bad time throws here before any elevated command runs.
  EXPECT_THROW(apply_elevated(agent, {"9:00"}), InvalidTime);
}

// pkexec runs the agent's own apply as root with a cleared environment; the
// root tasks must still read the configuration the user's setup saved.
TEST_F(Cron, ElevatedRouteTellsRootTasksTheSavedConfiguration) {
  const auto agent = agent_program().string();
  // The space in the folder checks that the --config path is quoted too.
  const fs::path saved = dir_ / "home state" / "config.json";
  ScopedEnv config("QUILLFEED_CONFIG", saved.string());
  // env -i clears the environment the way pkexec does, so QUILLFEED_CONFIG cannot reach the root
  // process through it. The saved path still has to end up in the line.
  ScopedEnv elevate("QUILLFEED_ELEVATE", "env -i QUILLFEED_CRON_FILE=" + cron_file_.string());
  const auto result = apply_elevated(agent, {"12:00"});
  EXPECT_TRUE(result.ok) << result.message;
  // A fourth argument adds --config and the path to the sync command.
  const std::string line = cron_line(agent, "12:00", true, saved);
  EXPECT_THAT(line, HasSubstr(" sync --config '" + saved.string() + "' # Quillfeed Sync 1200"));
  EXPECT_EQ(read_file(cron_file_), line + "\n");
}

TEST(CronLines, NameTheConfigurationOnlyWhereTheAccountWouldNotFindIt) {
  const fs::path elsewhere = "/home/ann/.local/state/quillfeed/config.json";
  // A path outside the account's usual place is named in the line. The root default, the user's
  // data folder and an empty path all give an empty result, so --config is left out.
  EXPECT_EQ(config_for(elsewhere, true), elsewhere);
  EXPECT_EQ(config_for("/var/lib/quillfeed/config.json", true), fs::path());
  EXPECT_EQ(config_for(platform::data_folder() / "config.json", false), fs::path());
  EXPECT_EQ(config_for({}, true), fs::path());
  // The config path is quoted like the program path: the quote in it.s becomes '\''.
  EXPECT_THAT(cron_line(AGENT, "07:30", false, "/srv/it's/config.json"),
              HasSubstr("' sync --config '/srv/it'\\''s/config.json' # Quillfeed Sync 0730"));
}

TEST_F(Cron, AnOrdinaryUserSchedulesInItsOwnCrontab) {
  auto applied = agent_as_user({"schedule", "apply", "--times", "07:30,12:00", "--agent", AGENT});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  // One refusal note per requested time, then the fallback notice, then the verify summary.
  const std::string refused = "  note: only root can add tasks to " + cron_file_.string() + "\n";
  EXPECT_EQ(applied.out, "made 2 of 2 task(s), running as this user\n" + refused + refused +
                             "  note: " + NOTICE +
                             "\nconfirmed: Quillfeed Sync 0730, Quillfeed Sync 1200\n"
                             "missing: none\n");
  // The refused system file is never created.
  EXPECT_FALSE(fs::exists(cron_file_));
  EXPECT_EQ(user_crontab(),
            cron_line(AGENT, "07:30", false) + "\n" + cron_line(AGENT, "12:00", false) + "\n");

  const auto listed = agent_as_user({"schedule", "list"});
  EXPECT_EQ(listed.exit_code, 0);
  // Each task is listed with its own next run, then the overall next run is printed.
  EXPECT_THAT(listed.out, ::testing::MatchesRegex("Quillfeed Sync 0730  next run: " + WHEN +
                                                  "07:30\nQuillfeed Sync 1200  next run: " + WHEN +
                                                  "12:00\nnext run: " + WHEN + ".*\n"));

  const auto checked = agent_as_user({"schedule", "verify", "--times", "07:30,18:00"});
  // Any missing task makes verify exit with 1.
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_EQ(checked.out, "confirmed: Quillfeed Sync 0730\nmissing: Quillfeed Sync 1800\n");

  const auto removed = agent_as_user({"schedule", "remove"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "removed 2 task(s)\n");
  EXPECT_EQ(user_crontab(), "");
}

// Root's system file is readable by the user, so verify can see root's task. list and remove,
// however, only act on the user's own crontab.
TEST_F(Cron, AnOrdinaryUserCountsRootsTasksWithoutListingThem) {
  ASSERT_EQ(apply(AGENT, {"12:00"}).made, 1);
  const auto checked = agent_as_user({"schedule", "verify", "--times", "12:00"});
  EXPECT_EQ(checked.exit_code, 0);
  EXPECT_EQ(checked.out, "confirmed: Quillfeed Sync 1200\nmissing: none\n");
  const auto listed = agent_as_user({"schedule", "list"});
  EXPECT_EQ(listed.out, "next run: none\n");
  // Nor can it remove them.
  EXPECT_EQ(agent_as_user({"schedule", "remove"}).out, "removed 0 task(s)\n");
  // The user's remove left root's task in place.
  EXPECT_TRUE(verify({"12:00"}).ok);
}

TEST_F(Cron, BadTimesAreRejectedBeforeAnythingRuns) {
  for (const std::string bad : {"24:00", "9:00", "12:60", "12.00"}) {
    const auto ran = agent_as_user({"schedule", "apply", "--times", "07:30," + bad});
    // Exit code 2 marks bad input, with the message on stderr and nothing on stdout. cli_verify in
    // process gives the same result.
    EXPECT_EQ(ran.exit_code, 2) << bad;
    EXPECT_EQ(ran.err, "'" + bad + "' is not a 24-hour HH:MM time\n");
    EXPECT_EQ(ran.out, "");
    std::ostringstream out, err;
    EXPECT_EQ(cli_verify(bad, out, err), 2);
    EXPECT_EQ(err.str(), "'" + bad + "' is not a 24-hour HH:MM time\n");
  }
  // An offset outside the spread window would make a line that never syncs.
  for (const std::string bad : {"-30", "3601"}) {
    const auto ran = agent_as_user({"schedule", "apply", "--times", "07:30", "--offset", bad});
    EXPECT_EQ(ran.exit_code, 2) << bad;
    EXPECT_EQ(ran.err, "--offset takes seconds from 0 to 3600\n") << bad;
  }
  // Exit code 1 from crontab -l shows the user's crontab was never written.
  EXPECT_EQ(run({"crontab", "-u", user_, "-l"}).exit_code, 1);  // never written
  EXPECT_FALSE(fs::exists(cron_file_));
}

TEST_F(Cron, KillingEndsOnlyTheAgentProgram) {
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };
  // Two running programs with the same file name in different folders. Only the one under the
  // install folder may be killed.
  StandInProgram agent(dir_ / "install" / "agent");
  StandInProgram other(dir_ / "elsewhere" / "agent");
  ASSERT_TRUE(agent.running());
  ASSERT_TRUE(other.running());

  // The install folder names the agent; the setting overrides it.
  EXPECT_TRUE(kill_running_agents(dir_ / "install", sink));
  // 128 plus signal 9 is how a process killed by SIGKILL reports its exit.
  EXPECT_EQ(agent.wait(), 128 + 9);
  EXPECT_TRUE(other.running());
  // The setting names the program that is already gone, so the "elsewhere" folder is ignored and
  // nothing is killed.
  ScopedEnv target("QUILLFEED_AGENT_PROGRAM", (dir_ / "install" / "agent").string());
  EXPECT_FALSE(kill_running_agents(dir_ / "elsewhere", sink));
  EXPECT_TRUE(other.running());
  // Each call logs one line, telling whether it killed something.
  EXPECT_THAT(log, ElementsAre("  cleared a running agent", "  no agent was running"));
}

TEST_F(Cron, TaskHistoryIsWhatTheSystemLogKeeps) {
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };
  const auto socket = dir_ / "log";
  // An empty ordinary file at the socket path is enough for enable_task_history to report success.
  std::ofstream(socket) << "";
  {
    ScopedEnv there("QUILLFEED_SYSLOG_SOCKET", socket.string());
    EXPECT_TRUE(enable_task_history(sink));
  }
  {
    ScopedEnv missing("QUILLFEED_SYSLOG_SOCKET", (dir_ / "nothing").string());
    EXPECT_FALSE(enable_task_history(sink));
  }
  // Both the success and failure messages name the socket path they checked.
  EXPECT_THAT(log, ElementsAre("  task history: cron reports every start to the system log at " +
                                   socket.string() + "; nothing to switch on",
                               "  could not enable task history: no system log at " +
                                   (dir_ / "nothing").string() + " to receive cron's reports"));
}

}  // namespace
}  // namespace quillfeed::schedule::cron
