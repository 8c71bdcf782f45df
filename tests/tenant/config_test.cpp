// config.json: where it lives, its exact bytes, loading, and what a bad key or
// a bad file leaves behind.
#include "tenant/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/platform.h"
#include "scoped_env.h"
#include "testsupport.h"

namespace quillfeed::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quillfeed::testing::read_file;
using quillfeed::testing::ScopedEnv;
using quillfeed::testing::TempDir;
using quillfeed::testing::write_file;

// Every test seals under a machine id of its own.
class Config : public ::testing::Test {
 protected:
  // Each fixture writes its own machine-id file, and machine_ points QUILLFEED_MACHINE_ID_FILE at
  // it. Because dir_ is declared first, the folder exists when the path is taken and outlives the
  // restored variable.
  Config() { write_file(dir_ / "machine-id", "0123456789abcdef0123456789abcdef\n"); }
  fs::path path() const { return dir_ / "config.json"; }
  // This returns the exception's text, or "(loaded)" when load succeeds.
  std::string message_of_load(const fs::path& p) {
    try {
      load(p);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(loaded)";
  }

  TempDir dir_;
  ScopedEnv machine_{"QUILLFEED_MACHINE_ID_FILE", (dir_ / "machine-id").string()};
};

// KEY carries accents, an ampersand, quotes, an emoji and a slash, so the escaping of each can be
// checked in the saved JSON.
const std::string KEY =
    synckey::encode("Caf\u00e9 & Co", "Caf\u00e9 \"Zo\u00eb\" \U0001F600", "role_x",
                    "p\u00e4ss/w\u00f6rd", "abc", "aws-0.pooler.example.com");

TEST(SchemaFor, FollowsTheProvisioningRule) {
  // The cases show the rule: lower-case the slug, collapse each run of other characters into one
  // underscore, trim underscores from the ends, and prefix raw_. So "--X--" gives raw_x, and é
  // counts as a separator, giving raw_caf_9.
  const std::pair<const char*, const char*> cases[] = {
      {"Acme & Partners (Pty) Ltd.", "raw_acme_partners_pty_ltd"},
      {"--X--", "raw_x"},
      {"ZUVO", "raw_zuvo"},
      {"", "raw_"},
      {"&&& ---", "raw_"},
      {"caf\u00e9 9", "raw_caf_9"},
      {"a__b", "raw_a_b"},
      {"\u212Aelvin", "raw_kelvin"},  // the Kelvin sign lower-cases to k
  };
  for (const auto& [slug, schema] : cases) EXPECT_EQ(schema_for(slug), schema) << slug;
}

TEST_F(Config, DefaultPathHonoursTheEnvironment) {
  {
    // An empty value counts as unset and falls back to default_dir.
    ScopedEnv empty(ENV_VAR, "");
    EXPECT_EQ(default_path(), default_dir() / "config.json");
  }
  ScopedEnv set(ENV_VAR, path().string());
  EXPECT_EQ(default_path(), path());
  EXPECT_EQ(log_dir(), default_dir() / "logs");
  EXPECT_EQ(default_dir(), platform::data_folder());
  // Read when asked, so a program may set its environment first.
  ScopedEnv program_data("ProgramData", (dir_ / "pd").string());
  // default_dir appends Quillfeed to ProgramData, and log_dir adds logs below that.
  EXPECT_EQ(default_dir(), dir_ / "pd" / "Quillfeed");
  EXPECT_EQ(log_dir(), dir_ / "pd" / "Quillfeed" / "logs");
}

TEST_F(Config, SaveWritesTheExactLayout) {
  const fs::path target = dir_ / "new" / "deeper" / "config.json";
  EXPECT_EQ(
      save(KEY, "C:\\SoftTrade\\Caf\u00e9", {"07:30", "12:00"}, target, "C:\\Quillfeed\\agent.exe"),
      target);
  const std::string text = read_file(target);
  std::smatch sealed;
  ASSERT_TRUE(
      std::regex_search(text, sealed, std::regex("\"password_protected\": \"([0-9a-f]+)\"")));
  EXPECT_EQ(text,
            "{\n"
            "  \"slug\": \"Caf\\u00e9 & Co\",\n"
            "  \"name\": \"Caf\\u00e9 \\\"Zo\\u00eb\\\" \\ud83d\\ude00\",\n"
            "  \"role\": \"role_x\",\n"
            "  \"ref\": \"abc\",\n"
            "  \"host\": \"aws-0.pooler.example.com\",\n"
            "  \"password_protected\": \"" +
                sealed[1].str() +
                "\",\n"
                "  \"folder\": \"C:\\\\SoftTrade\\\\Caf\\u00e9\",\n"
                "  \"times\": [\n"
                "    \"07:30\",\n"
                "    \"12:00\"\n"
                "  ],\n"
                "  \"agent_path\": \"C:\\\\Quillfeed\\\\agent.exe\"\n"
                "}");
  // The password itself is nowhere in the file.
  EXPECT_EQ(text.find("ss/w"), std::string::npos);
}

TEST_F(Config, SaveWithoutTimesOrAgentPath) {
  save(KEY, "/srv/softtrade", {}, path());
  const std::string text = read_file(path());
  // No times render as [] and no agent path as "", and the file ends at the closing brace.
  EXPECT_NE(text.find("\n  \"times\": [],\n  \"agent_path\": \"\"\n}"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST_F(Config, SavedFileLoadsBack) {
  save(KEY, "/srv/softtrade", {"06:00", "18:30"}, path());
  // load unseals the password and derives the schema from the slug, so "Café & Co" gives
  // raw_caf_co. With ENV_VAR set, load() without a path reads the same file.
  const Document doc = load(path());
  EXPECT_EQ(doc.password, "p\u00e4ss/w\u00f6rd");
  EXPECT_EQ(doc.schema, "raw_caf_co");
  EXPECT_EQ(doc.name(), "Caf\u00e9 \"Zo\u00eb\" \U0001F600");
  EXPECT_EQ(doc.folder(), "/srv/softtrade");
  EXPECT_EQ(doc.times(), (std::vector<std::string>{"06:00", "18:30"}));
  EXPECT_EQ(doc.agent_path(), "");
  EXPECT_EQ(doc.payload(), synckey::decode(KEY));
  ScopedEnv set(ENV_VAR, path().string());
  EXPECT_EQ(load().password, doc.password);
}

TEST_F(Config, BadKeyWritesNothing) {
  const fs::path target = dir_ / "absent" / "config.json";
  std::string mistyped = KEY;
  // One character at index 10 is swapped for another letter, which breaks the checksum. The absent
  // folder shows the key is checked before any directory is made.
  mistyped[10] = mistyped[10] == 'A' ? 'B' : 'A';
  try {
    save(mistyped, "/srv", {"07:00"}, target);
    FAIL() << "saved with a mistyped key";
  } catch (const synckey::InvalidKey& e) {
    EXPECT_STREQ(e.what(), "checksum does not match -- the key looks mistyped");
  }
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(Config, MissingFileIsNotConfigured) {
  // A directory standing where the file should be also counts as not configured.
  fs::create_directory(dir_ / "folder.json");
  for (const fs::path& p : {path(), dir_ / "folder.json"}) {
    EXPECT_THROW(load(p), NotConfigured);
    EXPECT_EQ(message_of_load(p), "Quillfeed is not configured yet (" + p.string() +
                                      " is missing). Run the setup wizard.");
  }
}

TEST_F(Config, UnreadableFilesFailAndStayUntouched) {
  save(KEY, "/srv", {"07:00"}, path());
  const std::string good = read_file(path());
  const std::string sealed = load(path()).members["password_protected"];
  const std::string other_id = (dir_ / "other-machine-id").string();
  write_file(other_id, "fedcba9876543210fedcba9876543210\n");
  std::string altered = sealed;
  // Only the last hex digit changes, so the value still parses as hex but no longer opens.
  altered[altered.size() - 1] = altered.back() == '0' ? '1' : '0';

  struct Case {
    std::string text;
    std::string message_start;
    bool foreign_machine = false;
  };
  const Case cases[] = {
      {"{\"slug\": ", "[json.exception.parse_error."},
      {"[1]", "the configuration is not a JSON object"},
      {"{\"slug\": \"s\"}", "the configuration has no member password_protected"},
      {"{\"password_protected\": \"" + sealed + "\"}", "the configuration has no member slug"},
      {"{\"slug\": \"s\", \"password_protected\": \"zz\"}",
       "password_protected is not hexadecimal"},
      {"{\"slug\": \"s\", \"password_protected\": \"" + altered + "\"}",
       "CryptUnprotectData failed: "},
      {good, "CryptUnprotectData failed: ", true},
  };
  // Each text is written, then loaded, and the file must be byte-for-byte unchanged after the
  // failure. The optional ScopedEnv swaps the machine id for the last case only and is restored at
  // the end of that iteration.
  for (const auto& c : cases) {
    write_file(path(), c.text);
    std::optional<ScopedEnv> elsewhere;
    if (c.foreign_machine) elsewhere.emplace("QUILLFEED_MACHINE_ID_FILE", other_id);
    const std::string message = message_of_load(path());
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.text << "\n -> " << message;
    EXPECT_EQ(read_file(path()), c.text);
  }
}

TEST_F(Config, ForeignMachineMessageTellsWhatToDo) {
  save(KEY, "/srv", {}, path());
  // Overwriting the fixture's machine id after saving makes the file foreign to this machine.
  write_file(dir_ / "machine-id", "fedcba9876543210fedcba9876543210\n");
  EXPECT_EQ(message_of_load(path()),
            "CryptUnprotectData failed: the sealed data does not open with this machine's key -- "
            "this config was created on a different machine, or has been altered. Re-run the "
            "setup wizard.");
}

TEST_F(Config, AgentPathAbsentOrMoved) {
  save(KEY, "/srv", {}, path());
  auto members = read_members(path());
  members.erase("agent_path");
  write_members(path(), members);
  Document doc = load(path());
  // An absent agent_path reads as "" and does not count as missing.
  EXPECT_EQ(doc.agent_path(), "");
  EXPECT_FALSE(agent_missing(doc));

  write_file(dir_ / "agent", "binary");
  fs::create_directory(dir_ / "moved");
  // A regular file counts as present, while a directory or a nonexistent path counts as missing.
  const std::pair<fs::path, bool> cases[] = {
      {dir_ / "agent", false}, {dir_ / "moved", true}, {dir_ / "gone", true}};
  for (const auto& [agent, missing] : cases) {
    doc.members["agent_path"] = agent.string();
    EXPECT_EQ(agent_missing(doc), missing) << agent;
  }
}

TEST_F(Config, SpreadWindowDefaultsAndSurvivesSavingAgain) {
  save(KEY, "/srv", {"12:00"}, path());
  EXPECT_EQ(load(path()).spread_window(), std::chrono::minutes(10));
  // A file without the member gives the 10-minute default. The value counts minutes, so 0 gives
  // none and 1 gives one minute, while 61, -1 and the string "5" each fall back to 10 minutes.
  for (const auto& [value, window] : {std::pair<ordered_json, std::chrono::seconds>{0, {}},
                                      {1, std::chrono::minutes(1)},
                                      {61, std::chrono::minutes(10)},
                                      {-1, std::chrono::minutes(10)},
                                      {"5", std::chrono::minutes(10)}}) {
    auto members = read_members(path());
    members[SPREAD_MEMBER] = value;
    write_members(path(), members);
    EXPECT_EQ(load(path()).spread_window(), window) << value.dump();
  }
  // Setting up again keeps what was chosen for this PC.
  auto members = read_members(path());
  members[SPREAD_MEMBER] = 0;
  write_members(path(), members);
  // Saving again with a new folder and time keeps the zero spread from the existing file while
  // replacing the folder.
  save(KEY, "/srv/other", {"18:00"}, path());
  EXPECT_EQ(load(path()).spread_window(), std::chrono::seconds(0));
  EXPECT_EQ(load(path()).folder(), "/srv/other");
}

TEST_F(Config, RewriteKeepsUnknownMembersInOrder) {
  // The unknown members zeta and alpha keep their places around the rewritten agent_path. Compact
  // input comes out indented, with é escaped.
  write_file(path(),
             "{\"slug\":\"s\",\"zeta\":{\"k\":[1,\"\u00e9\"]},\"agent_path\":\"\",\"alpha\":null}");
  auto members = read_members(path());
  members["agent_path"] = "/opt/quillfeed/agent";
  write_members(path(), members);
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"slug\": \"s\",\n"
            "  \"zeta\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      \"\\u00e9\"\n"
            "    ]\n"
            "  },\n"
            "  \"agent_path\": \"/opt/quillfeed/agent\",\n"
            "  \"alpha\": null\n"
            "}");
  ordered_json small = {{"times", ordered_json::array()}, {"folder", "x"}};
  // render takes the line break to use, so with CRLF every break is "\r\n" and an empty array
  // stays [].
  EXPECT_EQ(render(small, "\r\n"), "{\r\n  \"times\": [],\r\n  \"folder\": \"x\"\r\n}");
}

}  // namespace
}  // namespace quillfeed::config
