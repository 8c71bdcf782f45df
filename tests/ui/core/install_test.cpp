// The install pieces without a window: install folder rules, copying the
// programs, the launchers of both systems and setup.log.
#include "ui/core/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "scoped_env.h"
#include "tenant/config.h"
#include "testsupport.h"

namespace quillfeed::install {
namespace {

namespace fs = std::filesystem;
using quillfeed::testing::ScopedEnv;
using quillfeed::testing::TempDir;
using ::testing::ElementsAre;

using quillfeed::testing::read_file;

// Typed text is trimmed, and empty text gives the default. Separators and "." and ".." are
// resolved, and "Quillfeed" is added unless the last folder already is that name in any case. The
// check runs after resolving, so "quillfeed\.." does not count and Sync gets the suffix.
TEST(InstallFolder, WindowsDestinationsAreNormalisedAndEndInQuillfeed) {
  const std::string dflt(INSTALL_DIR);
  struct Case {
    const char* typed;
    const char* folder;
  } cases[] = {
      {"D:\\Data", "D:\\Data\\Quillfeed"},
      {"", "C:\\Quillfeed"},
      {"  \t ", "C:\\Quillfeed"},
      {"C:\\Quillfeed", "C:\\Quillfeed"},
      {"d:/apps//x/../QUILLFEED/", "d:\\apps\\QUILLFEED"},
      {"D:\\", "D:\\Quillfeed"},
      {"E:\\Tools\\.\\quillfeed\\..\\Sync", "E:\\Tools\\Sync\\Quillfeed"},
      {"\\\\server\\share\\apps", "\\\\server\\share\\apps\\Quillfeed"},
      {" C:\\Program Files\\Quillfeed ", "C:\\Program Files\\Quillfeed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install_folder_for(c.typed, dflt, true), c.folder) << c.typed;
}

// The same rules apply with forward slashes. The root "/" becomes "/Quillfeed".
TEST(InstallFolder, LinuxDestinationsFollowTheSameRules) {
  struct Case {
    const char* typed;
    const char* folder;
  } cases[] = {
      {"", "/opt/quillfeed"},
      {"/srv/apps/", "/srv/apps/Quillfeed"},
      {"/srv//apps/../tools/./Quillfeed", "/srv/tools/Quillfeed"},
      {"/", "/Quillfeed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install_folder_for(c.typed, "/opt/quillfeed", false), c.folder) << c.typed;
}

// check_writable creates missing folders and leaves them empty. It throws when a parent is a
// regular file or when the place cannot hold files, such as under /proc.
TEST(InstallFolder, WriteTestLeavesTheFolderEmptyAndRefusesWhatCannotHoldFiles) {
  TempDir places;
  check_writable(places / "new" / "deep");
  EXPECT_TRUE(fs::is_empty(places / "new" / "deep"));
  std::ofstream(places / "file") << "x";
  EXPECT_THROW(check_writable(places / "file" / "sub"), std::exception);
  EXPECT_THROW(check_writable("/proc/quillfeed-write-test"), std::exception);
}

class Programs : public ::testing::Test {
 protected:
  // The programs are dated 30 hours back, so a copy that took the current time would fail the
  // timestamp check.
  void SetUp() override {
    fs::create_directories(source);
    for (const char* name : {"agent", "quillfeed-status"}) {
      std::ofstream(source / name) << "program " << name;
      fs::last_write_time(source / name, fs::file_time_type::clock::now() - std::chrono::hours(30));
    }
  }
  std::vector<std::string> logged;
  LogFn log = [this](const std::string& line) { logged.push_back(line); };
  TempDir places;
  // places is declared before source and apps, which are built from it. Members are initialised in
  // declaration order, so reordering them would use places before it exists.
  const fs::path source = places / "build";
  const fs::path apps = places / "apps";
  // Both launcher locations point inside the temporary folder, so tests find the desktop entries
  // there.
  ScopedEnv shared_launchers{"QUILLFEED_SHARED_LAUNCHERS", apps.string()};
  ScopedEnv data_home{"XDG_DATA_HOME", (places / "home-data").string()};
};

TEST_F(Programs, CopiedWithTheirTimestampsAndALauncherMade) {
  const fs::path destination = places / "opt" / "Quillfeed";
  std::ofstream(fs::path(places / "stale")) << "old";
  ASSERT_TRUE(install_binaries(log, destination, linux_form(), source));
  EXPECT_THAT(logged, ElementsAre("  installed to " + destination.string(),
                                  "  desktop shortcut created: Quillfeed Status"));
  for (const char* name : {"agent", "quillfeed-status"}) {
    EXPECT_EQ(read_file(destination / name), std::string("program ") + name);
    EXPECT_EQ(fs::last_write_time(destination / name), fs::last_write_time(source / name));
  }
  // quillfeed-setup is absent from the source and its absence does not fail the install; only
  // agent is required.
  EXPECT_FALSE(fs::exists(destination / "quillfeed-setup"));  // missing from the source
  // No agent.new is left in the destination after the copy.
  EXPECT_FALSE(fs::exists(destination / "agent.new"));
  const std::string entry = read_file(apps / "quillfeed-status.desktop");
  // Exec quotes the installed program's full path.
  EXPECT_NE(entry.find("Exec=\"" + (destination / "quillfeed-status").string() + "\"\n"),
            std::string::npos)
      << entry;

  // A second install replaces the programs.
  std::ofstream(source / "agent") << "program agent, newer";
  // The second install copies over existing files and replaces them.
  logged.clear();
  ASSERT_TRUE(install_binaries(log, destination, linux_form(), source));
  EXPECT_EQ(read_file(destination / "agent"), "program agent, newer");
}

TEST_F(Programs, TheLibrariesBesideThemGoWithThemWhereTheFormSaysSo) {
  // The library names differ in case, and notes.txt shows that only files ending in .dll in any
  // case are copied when copy_dlls is set.
  for (const char* name : {"libpq.dll", "ZLIB1.DLL", "notes.txt"})
    std::ofstream(source / name) << name;
  Form form = linux_form();
  const fs::path without = places / "without";
  ASSERT_TRUE(install_binaries(log, without, form, source));
  EXPECT_FALSE(fs::exists(without / "libpq.dll"));
  form.copy_dlls = true;
  const fs::path with = places / "with";
  ASSERT_TRUE(install_binaries(log, with, form, source));
  EXPECT_EQ(read_file(with / "libpq.dll"), "libpq.dll");
  EXPECT_EQ(read_file(with / "ZLIB1.DLL"), "ZLIB1.DLL");
  EXPECT_FALSE(fs::exists(with / "notes.txt"));
  EXPECT_TRUE(windows_form().copy_dlls);
}

TEST_F(Programs, RunFromTheInstallFolderItselfNothingIsCopied) {
  // A destination that resolves to the source folder copies nothing but still logs the install.
  // The source keeps just its two programs.
  const fs::path same = source.string() + "/./";
  ASSERT_TRUE(install_binaries(log, same, linux_form(), source));
  EXPECT_EQ(logged.front(), "  installed to " + same.string());
  EXPECT_EQ(std::distance(fs::directory_iterator(source), fs::directory_iterator()), 2);
  // same_folder ignores case and a trailing separator, and treats a backslash as a separator. A
  // different last name still differs.
  EXPECT_TRUE(same_folder("/Srv/Apps/Quillfeed/", "/srv/apps\\quillfeed"));
  EXPECT_FALSE(same_folder("/srv/apps/quillfeed", "/srv/apps/quillfeed2"));
}

TEST_F(Programs, ACopyThatFailsSaysWhyAndMakesNoLauncher) {
  std::ofstream(places / "in-the-way") << "x";
  const fs::path destination = places / "in-the-way" / "Quillfeed";
  // The destination's parent is a regular file, so the copy fails with one line giving the reason,
  // and no launcher is made.
  EXPECT_FALSE(install_binaries(log, destination, linux_form(), source));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(
      logged[0].starts_with("  could not copy the program to " + destination.string() + ": "))
      << logged[0];
  EXPECT_FALSE(fs::exists(apps / "quillfeed-status.desktop"));
}

TEST_F(Programs, ASourceWithoutTheAgentInstallsNothingThatCouldBeScheduled) {
  fs::remove(source / "agent");
  const fs::path destination = places / "opt" / "Quillfeed";
  // Without agent nothing is copied at all, since a partial install would leave nothing the
  // scheduler could run.
  EXPECT_FALSE(install_binaries(log, destination, linux_form(), source));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "  could not copy the program to " + destination.string() +
                           ": agent is missing from " + source.string());
  EXPECT_FALSE(fs::exists(destination / "agent"));
  EXPECT_FALSE(fs::exists(apps / "quillfeed-status.desktop"));
}

TEST_F(Programs, LauncherFallsBackToTheUsersOwnFolder) {
  std::ofstream(places / "blocked") << "x";
  // The shared launcher folder is a regular file, so the entry goes to XDG_DATA_HOME/applications
  // instead.
  ScopedEnv blocked("QUILLFEED_SHARED_LAUNCHERS", (places / "blocked").string());
  desktop_launcher(log, "/opt/it's \"here\" $HOME 100%");
  EXPECT_THAT(logged, ElementsAre("  desktop shortcut created: Quillfeed Status"));
  const std::string entry =
      read_file(places / "home-data" / "applications" / "quillfeed-status.desktop");
  // Quoted for the Exec key's own rules, then escaped as a desktop-entry value.
  EXPECT_NE(entry.find("Exec=\"/opt/it's \\\\\"here\\\\\" \\\\$HOME 100%%/quillfeed-status\"\n"),
            std::string::npos)
      << entry;
  // Path holds the folder as written, with no quoting.
  EXPECT_NE(entry.find("Path=/opt/it's \"here\" $HOME 100%\n"), std::string::npos) << entry;

  logged.clear();
  // With both places blocked the note gives no reason.
  ScopedEnv nowhere("XDG_DATA_HOME", (places / "blocked").string());
  desktop_launcher(log, "/opt/quillfeed");
  EXPECT_THAT(logged, ElementsAre("  note: could not create the desktop shortcut"));
  logged.clear();
  // A line break in the folder is refused with a reason, since one desktop entry line cannot hold
  // it.
  desktop_launcher(log, "/opt/two\nlines");
  EXPECT_THAT(logged, ElementsAre("  note: could not create the desktop shortcut: a desktop "
                                  "entry cannot name a folder with a line break"));
}

TEST_F(Programs, WindowsShortcutGoesThroughPowerShellWithQuotesDoubled) {
  TempDir state;
  ScopedEnv path("PATH", (quillfeed::testing::source_dir() / "tests" / "fakes").string() + ":" +
                             std::getenv("PATH"));
  ScopedEnv state_env("QF_FAKE_STATE", state.path().string());
  const std::string destination = "D:\\Bob's Apps\\Quillfeed";
  const std::string script = shortcut_script(destination);
  // Inside single-quoted PowerShell strings a quote is doubled, so "Bob's" becomes "Bob''s".
  EXPECT_NE(script.find("$link.TargetPath = 'D:\\Bob''s Apps\\Quillfeed\\Quillfeed Status.exe';"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("$link.WorkingDirectory = 'D:\\Bob''s Apps\\Quillfeed';"),
            std::string::npos);
  EXPECT_NE(script.find("$link.Description = 'Quillfeed - sync status and Sync Now'"),
            std::string::npos);
  EXPECT_NE(script.find("'Quillfeed Status.lnk'"), std::string::npos);
  // The Start menu entry too, before the desktop shortcut that the exit code reports.
  EXPECT_LT(script.find("Put 'CommonPrograms', 'Programs'"),
            script.find("Put 'CommonDesktopDirectory', 'DesktopDirectory'"));

  // The test expects the script that was run to land in shortcut.ps1 under QF_FAKE_STATE,
  // unchanged.
  windows_shortcut(log, destination);
  EXPECT_EQ(read_file(state / "shortcut.ps1"), script);
  {
    // QF_FAKE_SHORTCUT=1 makes the run fail, which logs a note with no reason.
    ScopedEnv refuse("QF_FAKE_SHORTCUT", "1");
    windows_shortcut(log, destination);
  }
  {
    // With PowerShell not on PATH, the note carries the reason.
    ScopedEnv no_powershell("PATH", state.path().string());
    windows_shortcut(log, destination);
  }
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "  desktop shortcut created: Quillfeed Status");
  EXPECT_EQ(logged[1], "  note: could not create the desktop shortcut");
  EXPECT_TRUE(logged[2].starts_with("  note: could not create the desktop shortcut: "))
      << logged[2];
}

TEST(SetupLog, StampedLinesAreAppended) {
  const fs::path path = install_log_path();
  EXPECT_EQ(path, config::log_dir() / "setup.log");
  // The log lives in the real log folder and may already hold lines, so only the text after the
  // earlier content is checked.
  const std::string before = fs::exists(path) ? read_file(path) : "";
  ASSERT_TRUE(append_setup_log("first line"));
  ASSERT_TRUE(append_setup_log(""));
  const std::string after = read_file(path);
  ASSERT_TRUE(after.starts_with(before));
  // Each line gets a local date and time stamp and two spaces, and ends with a newline. An empty
  // message still gets its stamp.
  const std::regex added(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  first line\n)"
                         R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  \n)");
  EXPECT_TRUE(std::regex_match(after.substr(before.size()), added)) << after.substr(before.size());
}

}  // namespace
}  // namespace quillfeed::install
