// The agent's local configuration, config.json: the Sync Key's fields with the
// password sealed for this machine, the SoftTrade folder, the sync times and
// the installed agent's path.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tenant/synckey.h"

namespace quillfeed::config {

// <data root>/Quillfeed, where config.json and the logs live (ProgramData on
// Windows). Worked out from the environment at each call, never while globals
// are made, so that a program or a test may set the environment first.
std::filesystem::path default_dir();
std::filesystem::path log_dir();  // default_dir() / "logs"
// Overrides the configuration file's path when set and not empty.
inline constexpr const char* ENV_VAR = "QUILLFEED_CONFIG";

inline constexpr const char* SPREAD_MEMBER = "spread_minutes";
inline constexpr int DEFAULT_SPREAD_MINUTES = 10;

// No configuration file at the path: setup has not run yet.
class NotConfigured : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A loaded config.json: every member of the file in its order (with
// "agent_path" added as "" when the file has none), plus the unsealed
// password and the tenant schema, which are never written back.
struct Document {
  nlohmann::ordered_json members;
  std::string password;
  std::string schema;

  // A string member's value, "" when absent or not a string.
  std::string text(const std::string& member) const;
  std::string name() const { return text("name"); }
  std::string slug() const { return text("slug"); }
  std::string folder() const { return text("folder"); }
  std::string host() const { return text("host"); }
  std::string role() const { return text("role"); }
  std::string ref() const { return text("ref"); }
  std::string agent_path() const { return text("agent_path"); }
  // The string elements of "times", in order.
  std::vector<std::string> times() const;
  // "spread_minutes": the window after each sync time within which this
  // install starts at its own fixed offset; DEFAULT_SPREAD_MINUTES when absent
  // or not a whole number from 0 (no spread) to 60.
  std::chrono::seconds spread_window() const;
  // The connection fields under the Sync Key's names, for synckey::connect,
  // with the optional member ssl_root_cert (a root certificate's path).
  synckey::Payload payload() const;
};

// $QUILLFEED_CONFIG when set and not empty, else default_dir() / "config.json".
std::filesystem::path default_path();

// The tenant schema for a slug: "raw_" + the slug lower-cased, every run of
// other characters than a-z 0-9 made one "_", and "_" trimmed from both ends.
std::string schema_for(std::string_view slug);

// Decodes the key (throws synckey::InvalidKey before touching anything), seals
// the password and writes the file, keeping the spread setting of a file that
// was there. An empty path means default_path().
// Returns the path written.
std::filesystem::path save(std::string_view key, const std::string& folder,
                           const std::vector<std::string>& times,
                           const std::filesystem::path& path = {},
                           const std::string& agent_path = {});

// Reads and unseals the file. An empty path means default_path(). Throws
// NotConfigured when no regular file is there.
Document load(const std::filesystem::path& path = {});

// True when the document records an agent path and no regular file is there.
bool agent_missing(const Document& doc);

// The file's members as plain JSON, for a rewrite that keeps unknown members in
// their order; and the writer in the file's own layout (two-space indent,
// non-ASCII escaped, the platform's line ends, no final line break).
nlohmann::ordered_json read_members(const std::filesystem::path& path);
void write_members(const std::filesystem::path& path, const nlohmann::ordered_json& members);
// The text write_members writes, with the given line end.
std::string render(const nlohmann::ordered_json& members, std::string_view eol);

}  // namespace quillfeed::config
