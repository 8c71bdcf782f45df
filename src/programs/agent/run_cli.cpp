#include "programs/agent/run_cli.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>

#include "platform/platform.h"
#include "platform/text.h"
#include "schedule/schedule.h"
#include "tenant/claim.h"
#include "tenant/config.h"
#include "tenant/synckey.h"

namespace quillfeed::run_cli {
namespace {

template <class T>
void override_from(const char* name, T& value) {
  const char* text = std::getenv(name);
  if (!text || !*text) return;
  try {
    if constexpr (std::is_same_v<T, int>)
      value = std::stoi(text);
    else
      value = std::stod(text);
  } catch (const std::exception&) {
    std::cerr << "ignoring " << name << "=" << text << ": not a number\n";
  }
}

std::vector<std::string> split_times(const std::string& text) {
  std::vector<std::string> times;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    times.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return times;
}

// "--key -" reads the key from standard input, so that the password it holds
// stays off the command line and out of the shell's history.
std::string key_argument(const std::string& given) {
  if (given != "-") return given;
  std::string key;
  std::getline(std::cin, key);
  return key;
}

// "--key-file PATH": the first line of the file that is not blank, as an
// unattended install hands it over, so the key stays out of every command
// line and installer log; "-" reads standard input. A byte-order mark and the
// blanks an editor leaves are dropped.
std::string key_from_file(const std::string& path) {
  std::ifstream file;
  if (path != "-") {
    file.open(platform::path_from_utf8(path), std::ios::binary);
    if (!file) throw std::runtime_error("cannot read the key file " + path);
  }
  std::istream& in = path == "-" ? std::cin : file;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    first = false;
    const auto key = text::trim(line, " \t\r");
    if (!key.empty()) return std::string(key);
  }
  throw std::runtime_error("the key file " + path + " holds no key");
}

// An install code works once: before it is traded, make sure the settings it
// buys can be written where they are to go.
void check_writable(const std::filesystem::path& given) {
  const auto target = given.empty() ? config::default_path() : given;
  std::error_code ec;
  // Folders made for the probe go again, so that a refused code leaves nothing.
  std::filesystem::path made;
  for (auto p = target.parent_path(); !p.empty() && !std::filesystem::exists(p, ec);
       p = p.parent_path())
    made = p;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  const bool existed = std::filesystem::exists(target, ec);
  bool writable;
  {
    std::ofstream out(target, std::ios::binary | std::ios::app);
    writable = static_cast<bool>(out);
  }
  if (!existed) std::filesystem::remove(target, ec);
  if (!made.empty()) std::filesystem::remove_all(made, ec);
  if (!writable) {
    throw std::runtime_error("cannot write the settings to " + platform::path_to_utf8(target));
  }
}

// What "configure" does: checks the times, trades an install code for its key,
// seals the key and writes config.json (the default one when `config` is
// empty). Returns the file's path; throws on any failure, before writing.
std::filesystem::path configure_settings(const std::string& key_text, const std::string& folder,
                                         const std::string& times_text,
                                         const std::string& agent_path, const std::string& config) {
  auto times = split_times(times_text);
  for (const auto& t : times) schedule::check_time(t);
  const auto path = platform::path_from_utf8(config);
  check_writable(path);
  // An install code is traded for its key first, as in the wizard.
  auto key = claim::resolve(key_text);
  return config::save(key, folder, times, path, agent_path);
}

}  // namespace

std::filesystem::path configure_from_key_file(const std::string& key_file,
                                              const std::string& folder, const std::string& times,
                                              const std::string& agent_path,
                                              const std::string& config) {
  return configure_settings(key_from_file(key_file), folder, times, agent_path, config);
}

namespace {

// A command that ends with an error the run passes up prints it on standard
// error and counts as failed.
int run_command(const std::function<int()>& command) {
  try {
    return command();
  } catch (const std::exception& e) {
    std::cerr << "agent: " << e.what() << "\n";
    return run::EXIT_FAILED;
  }
}

// Test-only overrides of the run's waits, read by the agent program alone and
// only when it is started with the hidden --test-timings switch, which the
// scheduled task never passes: a stray variable on an office PC must not
// shorten a real run's waits or let two runs overlap.
// QUILLFEED_TEST_WATCHDOG_SECONDS, QUILLFEED_TEST_ABANDONED_MINUTES,
// QUILLFEED_TEST_NETWORK_CHECKS, QUILLFEED_TEST_NETWORK_INTERVAL,
// QUILLFEED_TEST_CONNECT_ATTEMPTS, QUILLFEED_TEST_CONNECT_WAIT (seconds),
// QUILLFEED_TEST_LOCK_NAME, the swap's QUILLFEED_TEST_LOCK_TIMEOUT,
// QUILLFEED_TEST_SWAP_TRIES and QUILLFEED_TEST_SWAP_PAUSE (seconds),
// QUILLFEED_TEST_HOST_NAME and QUILLFEED_TEST_HOLD_AT (see Timings), and
// QUILLFEED_TEST_COPY_PAUSE (seconds, every pause between tries of a file that
// changes while it is copied).
run::Timings timings_from_environment(bool test_timings) {
  run::Timings t;
  if (!test_timings) return t;
  override_from("QUILLFEED_TEST_WATCHDOG_SECONDS", t.watchdog_seconds);
  override_from("QUILLFEED_TEST_ABANDONED_MINUTES", t.abandoned_minutes);
  override_from("QUILLFEED_TEST_NETWORK_CHECKS", t.network_checks);
  override_from("QUILLFEED_TEST_NETWORK_INTERVAL", t.network_interval_seconds);
  override_from("QUILLFEED_TEST_CONNECT_ATTEMPTS", t.connect_attempts);
  override_from("QUILLFEED_TEST_CONNECT_WAIT", t.connect_first_wait_seconds);
  if (const char* name = std::getenv("QUILLFEED_TEST_LOCK_NAME"); name && *name) t.lock_name = name;
  override_from("QUILLFEED_TEST_LOCK_TIMEOUT", t.lock_timeout_seconds);
  override_from("QUILLFEED_TEST_SWAP_TRIES", t.swap_tries);
  override_from("QUILLFEED_TEST_SWAP_PAUSE", t.swap_pause_seconds);
  if (const char* name = std::getenv("QUILLFEED_TEST_HOST_NAME"); name && *name) t.host_name = name;
  if (const char* point = std::getenv("QUILLFEED_TEST_HOLD_AT"); point && *point) t.hold_at = point;
  double copy_pause = -1;
  override_from("QUILLFEED_TEST_COPY_PAUSE", copy_pause);
  if (copy_pause >= 0)
    for (auto& pause : t.copying.pauses)
      pause = std::chrono::milliseconds(static_cast<long long>(copy_pause * 1000));
  return t;
}

}  // namespace

void add_commands(CLI::App& app, int& exit_code) {
  auto config = std::make_shared<std::string>();
  auto test_timings = std::make_shared<bool>(false);
  app.add_flag("--test-timings", *test_timings)->group("");
  auto full = std::make_shared<bool>(false);
  using Command = std::function<int(const std::filesystem::path&, const run::Timings&)>;
  const std::pair<const char*, std::pair<const char*, Command>> runs[] = {
      {"sync",
       {"Run one sync now (what the scheduled task starts)",
        [full](const auto& path, const auto& timings) { return run::sync(path, timings, *full); }}},
      {"test", {"Check the settings, the connection and the SoftTrade folder", &run::test}},
      {"status", {"Print the newest sync row of the tenant", &run::status}},
  };
  for (const auto& [name, about] : runs) {
    auto* sub = app.add_subcommand(name, about.first);
    sub->add_option("--config", *config, "Path of config.json (default: the machine's own)");
    if (std::string_view(name) == "sync")
      sub->add_flag("--full", *full, "Read every file and send every table, changed or not");
    Command command = about.second;
    if (std::string_view(name) == "status") {
      // The row says how the last run went; the schedule when the next one is.
      command = [](const auto& path, const auto& timings) {
        const int code = run::status(path, timings);
        std::string next;
        try {
          next = schedule::next_run().value_or("none scheduled");
        } catch (const std::exception& e) {
          next = std::string("unknown (") + e.what() + ")";
        }
        std::cout << "next run : " << next << "\n";
        return code;
      };
    }
    sub->callback([config, command, test_timings, &exit_code] {
      exit_code = run_command([&] {
        return command(platform::path_from_utf8(*config), timings_from_environment(*test_timings));
      });
    });
  }

  struct Configure {
    std::string key, key_file, folder, times, agent_path, config;
  };
  auto c = std::make_shared<Configure>();
  auto* configure = app.add_subcommand("configure", "Save the settings without the setup wizard");
  auto* key_option = configure->add_option(
      "--key", c->key, "The Sync Key or an install code; - reads it from standard input");
  auto* key_file_option =
      configure->add_option("--key-file", c->key_file,
                            "A file holding the Sync Key or an install code on its first line");
  key_option->excludes(key_file_option);
  configure->add_option("--folder", c->folder, "The SoftTrade company folder")->required();
  configure->add_option("--times", c->times, "Daily sync times, HH:MM[,HH:MM...]")->required();
  configure->add_option("--agent-path", c->agent_path, "Path of the installed agent program");
  configure->add_option("--config", c->config, "Where to write config.json");
  configure->callback([c, &exit_code] {
    exit_code = run_command([&] {
      if (c->key.empty() == c->key_file.empty())
        throw std::runtime_error("give the key with --key or --key-file");
      const auto written =
          c->key_file.empty()
              ? configure_settings(key_argument(c->key), c->folder, c->times, c->agent_path,
                                   c->config)
              : configure_from_key_file(c->key_file, c->folder, c->times, c->agent_path, c->config);
      std::cout << written.string() << "\n";
      return run::EXIT_DONE;
    });
  });

  // Development aid for the demo and tests: prints the Sync Key for the given
  // fields, the password read from standard input so it stays off the command line.
  struct MakeKey {
    std::string slug, name, role, ref, host;
  };
  auto k = std::make_shared<MakeKey>();
  auto* make_key = app.add_subcommand("make-key", "");
  make_key->group("");
  make_key->add_option("--slug", k->slug)->required();
  make_key->add_option("--name", k->name)->required();
  make_key->add_option("--role", k->role)->required();
  make_key->add_option("--ref", k->ref)->required();
  make_key->add_option("--host", k->host)->required();
  make_key->callback([k, &exit_code] {
    std::string password;
    std::getline(std::cin, password);
    std::cout << synckey::encode(k->slug, k->name, k->role, password, k->ref, k->host) << "\n";
    exit_code = run::EXIT_DONE;
  });
}

}  // namespace quillfeed::run_cli
