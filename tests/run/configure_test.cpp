// The headless configure as a person or an installer runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// `agent configure --key -` with the key written to its standard input.
platform::ChildResult configure_from_input(const std::string& key, const fs::path& config) {
  const std::string script =
      "printf '%s\\n' \"$1\" | \"$2\" configure --key - --folder /srv/company --times 07:30 "
      "--config \"$3\"";
  return platform::run_child(
      {"sh", "-c", script, "sh", key, agent_program().string(), config.string()});
}

// `agent configure --key-file FILE`.
platform::ChildResult configure_from_file(const fs::path& file, const fs::path& config) {
  return platform::run_child({agent_program().string(), "configure", "--key-file", file.string(),
                              "--folder", "/srv/company", "--times", "07:30", "--config",
                              config.string()});
}

// The Sync Key of tenant "acme" (role acme_role) with this password.
std::string acme_key(const std::string& password) {
  return synckey::encode("acme", "Acme", "acme_role", password, "ref1", "127.0.0.1");
}

TEST(Configure, TheKeyCanComeFromStandardInput) {
  TempDir dir;
  const std::string password = "secret-from-input";
  auto r = configure_from_input(acme_key(password), dir / "config.json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, (dir / "config.json").string() + "\n");
  auto text = read_file(dir / "config.json");
  EXPECT_THAT(text, HasSubstr("\"role\": \"acme_role\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(password)));
}

// `agent configure --key-file`, as the unattended install runs it: the key is
// the file's first line that is not blank, whatever an editor put around it.
TEST(Configure, TheKeyCanComeFromAFile) {
  TempDir dir;
  const std::string key = acme_key("secret-from-file");
  const std::pair<const char*, std::string> files[] = {
      {"plain", key + "\n"},
      {"no line end", key},
      {"Notepad: BOM and CR LF", "\xEF\xBB\xBF" + key + "\r\n"},
      {"blank lines and blanks first", "\n  \r\n\t" + key + "  \r\nsecond line\n"},
  };
  for (const auto& [what, content] : files) {
    write_file(dir / "key.txt", content);
    fs::remove(dir / "config.json");
    auto r = configure_from_file(dir / "key.txt", dir / "config.json");
    ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err;
    EXPECT_THAT(read_file(dir / "config.json"), HasSubstr("\"role\": \"acme_role\"")) << what;
  }
}

TEST(Configure, AKeyFileWithoutAKeyIsRefused) {
  TempDir dir;
  const std::pair<const char*, fs::path> cases[] = {
      {"empty", dir / "empty.txt"},
      {"missing", dir / "missing.txt"},
  };
  write_file(dir / "empty.txt", "\r\n  \n");
  for (const auto& [what, file] : cases) {
    auto r = configure_from_file(file, dir / "config.json");
    EXPECT_EQ(r.exit_code, 1) << what;
    EXPECT_THAT(r.err, HasSubstr("key file " + file.string())) << what;
    EXPECT_FALSE(fs::exists(dir / "config.json")) << what;
  }
}

// An install code is good for one trade only: a configuration that cannot be
// written is found out before the code is spent (here the code would go to
// an endpoint that is never asked).
TEST(Configure, AnUnwritableConfigurationStopsBeforeAnInstallCodeIsTraded) {
  TempDir dir;
  write_file(dir / "plain-file", "x");
  const auto config = dir / "plain-file" / "config.json";
  for (const std::string& given : {std::string("ABCDEF"), std::string("not-a-key")}) {
    auto r = configure_from_input(given, config);
    EXPECT_EQ(r.exit_code, 1) << given;
    EXPECT_EQ(r.err, "agent: cannot write the settings to " + config.string() + "\n") << given;
  }
  EXPECT_FALSE(fs::exists(config));
}

}  // namespace
}  // namespace quillfeed::testing
