/*
 * Keeps the agent's config.json. save decodes a Sync Key, seals its password for this machine,
 * stores it as lowercase hex and writes the members with write_members. load reads them back with
 * read_members, unseals the password and derives the tenant schema from the slug. Both go through
 * settle, so an empty path means default_path(). Document accessors read members leniently, giving
 * empty or default values, while load throws when password_protected or slug is missing or not
 * text.
 */
#include "tenant/config.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/dpapi.h"
#include "platform/platform.h"

namespace quillfeed::config {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path default_dir() { return platform::data_folder(); }

fs::path log_dir() { return default_dir() / "logs"; }

namespace {

// An empty path stands for the default location, resolved at each call so the environment variable
// is read then.
fs::path settle(const fs::path& path) { return path.empty() ? default_path() : path; }

// Two lowercase digits per byte, high nibble first: the byte 0xA7 becomes "a7".
std::string to_hex(const std::vector<unsigned char>& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts either letter case; the reported position is the index of the bad character within its
// pair, so "0g" fails at position 1.
std::vector<unsigned char> from_hex(const std::string& text) {
  if (text.size() % 2 != 0)
    throw std::invalid_argument("password_protected is not hexadecimal: odd length");
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0)
      throw std::invalid_argument("password_protected is not hexadecimal at position " +
                                  std::to_string(i + (high < 0 ? 0 : 1)));
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return bytes;
}

// Unlike Document::text, a missing or non-string member is an error here: out_of_range when
// absent, invalid_argument when not a string.
const std::string& required_text(const ordered_json& members, const char* name) {
  auto it = members.find(name);
  if (it == members.end())
    throw std::out_of_range(std::string("the configuration has no member ") + name);
  if (!it->is_string())
    throw std::invalid_argument(std::string("the configuration's ") + name + " is not text");
  return it->get_ref<const std::string&>();
}

// The lower case of one code point where it is ASCII, as the hosting side's
// rule lower-cases the whole Unicode text before dropping everything else.
// Beyond A-Z only the Kelvin sign and the dotted capital I lower into ASCII.
std::string lower_ascii_part(std::string_view slug) {
  std::string out;
  for (size_t i = 0; i < slug.size(); ++i) {
    char c = slug[i];
    // The sign's three bytes become one letter; the loop's own increment skips the last byte.
    if (slug.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN -> k
      out += 'k';
      i += 2;
    } else if (slug.substr(i, 2) == "\xC4\xB0") {  // U+0130 -> i + combining dot
      out += "i?";  // the combining dot is no letter: it only separates
      i += 1;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

}  // namespace

std::string Document::text(const std::string& member) const {
  if (!members.is_object()) return "";
  auto it = members.find(member);
  return it != members.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> Document::times() const {
  std::vector<std::string> out;
  if (!members.is_object()) return out;
  auto it = members.find("times");
  if (it == members.end() || !it->is_array()) return out;
  // Non-string elements are skipped silently: ["06:00", 7, "18:00"] gives two times.
  for (const auto& t : *it)
    if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

synckey::Payload Document::payload() const {
  // The password comes from the unsealed field, not from members, which only hold the sealed hex.
  return {slug(), name(), role(), password, ref(), host(), text("ssl_root_cert")};
}

fs::path default_path() {
  // Read as UTF-16 on Windows: a narrow read would pass it through the ANSI code page.
  const auto value = platform::env_var(ENV_VAR);
  return value ? platform::path_from_utf8(*value) : default_dir() / "config.json";
}

std::string schema_for(std::string_view slug) {
  std::string name;
  bool gap = false;
  // An underscore is written only before a following letter or digit, and only once something
  // precedes it, so runs collapse and the ends need no trimming: "Acme & Sons, Ltd." becomes
  // "raw_acme_sons_ltd".
  for (char c : lower_ascii_part(slug)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return "raw_" + name;
}

std::string render(const ordered_json& members, std::string_view eol) {
  std::string text;
  try {
    // Two-space indent with non-ASCII escaped; a string holding invalid UTF-8 makes the dump throw
    // a type_error, turned into invalid_argument.
    text = members.dump(2, ' ', true);
  } catch (const nlohmann::json::type_error& e) {
    throw std::invalid_argument(std::string("the configuration is not valid UTF-8: ") + e.what());
  }
  // Every line break in the dump is layout: those inside strings are escaped.
  if (eol == "\n") return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n')
      out += eol;
    else
      out += c;
  }
  return out;
}

ordered_json read_members(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::system_error(errno, std::generic_category(),
                            "cannot read " + platform::path_to_utf8(path));
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    return ordered_json::parse(buffer.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw std::invalid_argument(e.what());
  }
}

void write_members(const fs::path& path, const ordered_json& members) {
  const std::string text = render(members, platform::EOL);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::system_error(errno, std::generic_category(),
                            "cannot write " + platform::path_to_utf8(path));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Errors from the final flush only show up after close, so the stream is checked again.
  out.close();
  if (!out)
    throw std::system_error(errno, std::generic_category(),
                            "cannot write " + platform::path_to_utf8(path));
}

fs::path save(std::string_view key, const std::string& folder,
              const std::vector<std::string>& times, const fs::path& path,
              const std::string& agent_path) {
  const fs::path target = settle(path);
  // Decoding first means a bad key throws before any folder or file is created.
  const synckey::Payload p = synckey::decode(key);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());

  ordered_json doc = ordered_json::object();
  doc["slug"] = p.slug;
  doc["name"] = p.name;
  doc["role"] = p.role;
  doc["ref"] = p.ref;
  doc["host"] = p.host;
  doc["password_protected"] = to_hex(platform::protect(p.password));
  doc["folder"] = folder;
  doc["times"] = ordered_json::array();
  for (const auto& t : times) doc["times"].push_back(t);
  doc["agent_path"] = agent_path;
  // A spread chosen for this PC outlives setting it up again.
  std::error_code ec;
  // The error_code overload turns a failed status check into false, so an unreadable location is
  // treated as no previous file.
  if (fs::is_regular_file(target, ec)) {
    try {
      const auto before = read_members(target);
      if (before.is_object() && before.contains(SPREAD_MEMBER))
        doc[SPREAD_MEMBER] = before[SPREAD_MEMBER];
    } catch (const std::exception&) {
      // An unreadable old file has nothing to keep.
    }
  }
  write_members(target, doc);
  return target;
}

Document load(const fs::path& path) {
  const fs::path source = settle(path);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec))
    throw NotConfigured("Quillfeed is not configured yet (" + platform::path_to_utf8(source) +
                        " is missing). Run the setup wizard.");
  Document doc;
  doc.members = read_members(source);
  if (!doc.members.is_object())
    throw std::invalid_argument("the configuration is not a JSON object");
  // Nothing is defaulted here: from_hex throws invalid_argument on bad text, and
  // platform::unprotect's errors pass through.
  doc.password = platform::unprotect(from_hex(required_text(doc.members, "password_protected")));
  doc.schema = schema_for(required_text(doc.members, "slug"));
  // The member is added to members itself, so writing these members back with write_members
  // carries an agent_path entry.
  if (!doc.members.contains("agent_path")) doc.members["agent_path"] = "";
  return doc;
}

std::chrono::seconds Document::spread_window() const {
  int minutes = DEFAULT_SPREAD_MINUTES;
  // Only whole numbers count: 7.5, -1 or 61 fall back to DEFAULT_SPREAD_MINUTES, while 15 gives
  // 900 seconds.
  if (members.contains(SPREAD_MEMBER) && members[SPREAD_MEMBER].is_number_integer()) {
    const auto value = members[SPREAD_MEMBER].get<long long>();
    if (value >= 0 && value <= 60) minutes = static_cast<int>(value);
  }
  return std::chrono::minutes(minutes);
}

bool agent_missing(const Document& doc) {
  const std::string recorded = doc.agent_path();
  // No recorded path means nothing is missing; a failed status check on a recorded one reports it
  // as missing.
  if (recorded.empty()) return false;
  std::error_code ec;
  return !fs::is_regular_file(platform::path_from_utf8(recorded), ec);
}

}  // namespace quillfeed::config
