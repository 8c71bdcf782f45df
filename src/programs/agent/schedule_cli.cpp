/*
 * Implements the "schedule" subcommands: each callback hands the parsed options to a cli_ function
 * that writes to the given streams and returns the status the command stores. apply checks the
 * times and offset, picks the start offset (the given one, one derived from the settings, or
 * zero), creates the tasks through schedule::apply or, off Windows with an explicit config,
 * cron::apply_with_config, and then verifies them. verify, list and remove query or clear the
 * existing tasks. Status 2 always means bad input found before any task is touched.
 */
#include "programs/agent/schedule_cli.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <optional>

#include "platform/platform.h"
#include "platform/text.h"
#include "schedule/cron.h"
#include "schedule/detail.h"
#include "schedule/schedule.h"
#include "tenant/config.h"

namespace quillfeed::schedule {
namespace {

using text::join;

// "07:30,12:00" as its times; every one is checked before anything runs.
std::vector<std::string> parse_times(const std::string& text) {
  std::vector<std::string> times;
  // An empty text yields no times at all rather than one empty time, so check_time is never handed
  // "".
  if (text.empty()) return times;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // With no comma left, comma - start is huge and substr takes the rest; each piece is trimmed,
    // so "07:30, 12:00" gives "07:30" and "12:00", while ",," yields an empty time that check_time
    // then sees.
    times.emplace_back(text::trim(std::string_view(text).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The callers catch InvalidTime from here and return 2.
  for (const auto& hhmm : times) check_time(hhmm);
  return times;
}

std::string names(const std::vector<std::string>& list) {
  return list.empty() ? "none" : join(list, ", ");
}

// Returns 0 only when the verification is ok, 1 otherwise.
int report(const Verification& check, std::ostream& out) {
  out << "confirmed: " << names(check.present) << "\n";
  out << "missing: " << names(check.missing) << "\n";
  return check.ok ? 0 : 1;
}

std::filesystem::path config_path(const std::string& config) {
  return config.empty() ? config::default_path() : platform::path_from_utf8(config);
}

int cli_apply(const std::string& times_text, const std::string& agent, const std::string& config,
              const std::optional<long long>& given_offset, std::ostream& out, std::ostream& err) {
  std::vector<std::string> times;
  try {
    times = parse_times(times_text);
  } catch (const InvalidTime& e) {
    err << e.what() << "\n";
    return 2;
  }
  // A negative offset would make a cron line that never starts a sync.
  if (given_offset && (*given_offset < 0 || *given_offset > 3600)) {
    err << "--offset takes seconds from 0 to 3600\n";
    return 2;
  }
  // With no --agent the tasks start the running program itself.
  const auto exe = agent.empty() ? platform::self_executable().string() : agent;
  // Without settings there is no tenant to spread by: the times themselves.
  std::chrono::seconds offset{};
  try {
    std::error_code ec;
    // Order of choice: --offset wins; otherwise an existing settings file gives install_offset; a
    // missing file keeps zero, but a failed existence check is an error.
    if (given_offset) {
      offset = std::chrono::seconds(*given_offset);
    } else if (std::filesystem::exists(config_path(config), ec)) {
      offset = install_offset(config);
    } else if (ec) {
      throw std::filesystem::filesystem_error("cannot look for the settings", config_path(config),
                                              ec);
    }
  } catch (const std::exception& e) {
    // Any failure here, including a settings file that cannot be read, ends the command with 2
    // before a task is made.
    err << "cannot work out this PC's start offset: " << e.what() << "\n";
    return 2;
  }
  // On Windows the tasks run as SYSTEM and read the one machine-wide configuration.
  const auto result = platform::WINDOWS || config.empty()
                          ? schedule::apply(exe, times, offset)
                          : cron::apply_with_config(exe, times, config, offset);
  // made may be fewer than the times asked for; the errors are only printed, and the status comes
  // from verify below.
  out << "made " << result.made << " of " << times.size() << " task(s), running as "
      << result.ran_as << "\n";
  for (const auto& error : result.errors) out << "  note: " << error << "\n";
  return report(schedule::verify(times), out);
}

int cli_list(std::ostream& out) {
  const auto tasks = existing();
  for (const auto& task : tasks)
    out << task.name << "  next run: " << (task.next_run.empty() ? "N/A" : task.next_run) << "\n";
  const auto next = next_run();
  out << "next run: " << (next ? *next : "none") << "\n";
  return 0;
}

// Counts the tasks before and after removal; the std::min keeps the unsigned difference from
// wrapping if more are listed afterwards.
int cli_remove(std::ostream& out) {
  const auto before = existing().size();
  remove_all();
  const auto after = existing();
  out << "removed " << before - std::min(before, after.size()) << " task(s)\n";
  if (after.empty()) return 0;
  std::vector<std::string> left;
  for (const auto& task : after) left.push_back(task.name);
  out << "still listed: " << join(left, ", ") << "\n";
  return 1;
}

}  // namespace

// Exceptions from reading the settings pass to the caller: cli_apply turns them into 2, the offset
// command into 1.
std::chrono::seconds install_offset(const std::string& config) {
  config::Document doc;
  doc.members = config::read_members(config_path(config));
  return spread_offset(doc.slug(), platform::host_name(), doc.spread_window());
}

int cli_verify(const std::string& times_text, std::ostream& out, std::ostream& err) {
  try {
    // Only a bad time gives 2; any other exception from verify passes up.
    return report(schedule::verify(parse_times(times_text)), out);
  } catch (const InvalidTime& e) {
    err << e.what() << "\n";
    return 2;
  }
}

void add_cli(CLI::App& app, int& status) {
  auto* schedule =
      app.add_subcommand("schedule", "Create, check, list or remove the scheduled syncs");
  schedule->require_subcommand(1);
  // Option values live in shared_ptrs copied into the callbacks, so they outlive add_cli; times
  // and config are shared between subcommands.
  auto times = std::make_shared<std::string>();
  auto agent = std::make_shared<std::string>();
  auto config = std::make_shared<std::string>();
  // An optional so that an absent --offset differs from --offset 0.
  auto offset = std::make_shared<std::optional<long long>>();

  auto* apply_cmd =
      schedule->add_subcommand("apply", "Replace the scheduled syncs by one per time");
  apply_cmd->add_option("--times", *times, "Sync times, HH:MM[,HH:MM...]")->required();
  apply_cmd->add_option("--agent", *agent, "The agent program the tasks start (default: this one)");
  apply_cmd->add_option("--config", *config, "The configuration the tasks read (Linux)");
  apply_cmd->add_option("--offset", *offset,
                        "Seconds after each time the syncs start (default: this PC's own)");
  // status is captured by reference and must outlive the parse of app.
  apply_cmd->callback([&status, times, agent, config, offset] {
    status = cli_apply(*times, *agent, *config, *offset, std::cout, std::cerr);
  });

  auto* offset_cmd = schedule->add_subcommand(
      "offset", "Print the seconds after each sync time at which this PC's syncs start");
  offset_cmd->add_option("--config", *config, "Path of config.json (default: the machine's own)");
  offset_cmd->callback([&status, config] {
    try {
      std::cout << install_offset(*config).count() << "\n";
      status = 0;
    } catch (const std::exception& e) {
      std::cerr << "agent: " << e.what() << "\n";
      status = 1;
    }
  });

  auto* verify_cmd = schedule->add_subcommand("verify", "Check that a task exists for each time");
  verify_cmd->add_option("--times", *times, "Sync times, HH:MM[,HH:MM...]")->required();
  verify_cmd->callback([&status, times] { status = cli_verify(*times, std::cout, std::cerr); });

  schedule->add_subcommand("list", "List the scheduled syncs with their next runs")
      ->callback([&status] { status = cli_list(std::cout); });
  schedule->add_subcommand("remove", "Remove every scheduled sync this user can list")
      ->callback([&status] { status = cli_remove(std::cout); });
}

}  // namespace quillfeed::schedule
