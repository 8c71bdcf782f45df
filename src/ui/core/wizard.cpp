/*
 * Drives the setup wizard's steps as a model that a face draws from view_ and feeds with the
 * user's events. Each event runs through guarded, which turns thrown errors into view_.error and
 * then calls changed so the face redraws. Slow work runs as worker jobs: checking a key or install
 * code, probing the SoftTrade folder, the install sequence and then the first sync. Each job's
 * outcome is applied on the UI thread when pump or settle runs. A counter, check_, marks which
 * outcome is still current: any show, edit or new check raises it, and outcomes carrying an older
 * number are dropped. The install job writes its log lines into a locked buffer shared with the
 * model, and take_lines moves them into view_.log.
 */
#include "ui/core/wizard.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "platform/log_fn.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "run/marker.h"
#include "schedule/schedule.h"
#include "tenant/claim.h"
#include "tenant/config.h"
#include "tenant/pg.h"
#include "ui/core/folders.h"
#include "ui/core/status.h"
#include "ui/core/worker.h"

namespace quillfeed::wizard {

namespace fs = std::filesystem;

namespace {

// The longest error text the view shows; anything longer is cut with text::cut.
constexpr std::size_t ERROR_CHARS = 300;
const std::string RULE(60, '=');

// Indexes into last_press_, with one slot for each button that double_click guards.
enum Button { NEXT_BUTTON, INSTALL_BUTTON, FINISH_BUTTON };

// What the wizard takes off the ends of what is typed or pasted.
constexpr std::string_view BLANKS = " \t\r\n";

// A pasted key with a trailing newline therefore compares equal to the text that was checked.
std::string trimmed(const std::string& typed) { return std::string(text::trim(typed, BLANKS)); }

// What the user is told when the test connection failed.
std::string connection_problem(const std::string& error) {
  // The error is lowered so the known phrases match whatever their case; an unknown error falls
  // back to its first non-blank line, or to "connection failed" if there is none.
  const std::string text = text::lower(error);
  if (text.find("password authentication") != std::string::npos)
    return "The key was not accepted. It may have been replaced -- ask us for a new one.";
  if (text.find("could not translate") != std::string::npos ||
      text.find("timeout") != std::string::npos)
    return "Could not reach the internet. Check this PC's connection.";
  const std::string line(text::trim(text::first_line(text::trim(error, BLANKS)), BLANKS));
  return line.empty() ? "connection failed" : line;
}

std::string folder_part(const std::string& path) {
  // Everything before the last slash or backslash: "C:\Quillfeed\agent.exe" gives "C:\Quillfeed",
  // and a bare file name gives an empty string.
  const auto at = path.find_last_of("\\/");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The folder step's word on a network folder, set apart from the success text.
std::string network_note(const std::string& folder) {
  const auto note = folders::place_of_folder(folder).note;
  // An empty note adds nothing to the success message; a real note gets a blank line before it.
  return note.empty() ? note : "\n\n" + note;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  // A trailing newline gives no empty last line: "a\nb\n" gives {"a", "b"} and "a\n\nb" gives
  // {"a", "", "b"}, while an empty text gives no lines at all.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string guess_folder() {
  // Any failure while searching counts as no guess, which leaves the folder entry empty.
  try {
    const auto found = folders::find_folder();
    return found ? install::native_path(platform::path_to_utf8(*found)) : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// What a key check found, in the order it went: the code traded (when it was
// one), the key decoded, the connection proved.
struct KeyCheck {
  std::optional<std::string> redeemed;  // the Sync Key an install code was traded for
  std::string key_text;
  std::optional<synckey::Payload> payload;
  std::optional<std::string> refused;  // the key or code is no good: why, for the user
  std::optional<std::string> connection_error;
};

}  // namespace

// Lines the install job says, waiting for the UI thread to show them; shared
// with the job, which may outlive the model.
struct Lines {
  // The job's thread appends to lines and the UI thread swaps them out in take_lines, both under
  // this mutex.
  std::mutex mutex;
  std::vector<std::string> lines;
};

struct WizardModel::Jobs {
  worker::Runner runner;
  // A shared_ptr, so the install job's say function keeps the buffer alive even if the model is
  // gone.
  std::shared_ptr<Lines> said = std::make_shared<Lines>();
};

// Every hook not supplied is filled with the real one, so tests can replace any of them.
// install_dir_ starts from the form, and existing_setup may change it afterwards.
WizardModel::WizardModel(WizardOptions options)
    : options_(std::move(options)), jobs_(std::make_unique<Jobs>()) {
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!options_.redeem)
    options_.redeem = [](const std::string& code) { return claim::redeem_claim(code); };
  if (!options_.prove)
    options_.prove = [](const synckey::Payload& payload) {
      // Proves the key by connecting and running a trivial query; a throw from either call is
      // reported as a connection failure.
      pg::Connection conn = synckey::connect(payload);
      conn.exec("select current_user");
      conn.close();
    };
  if (!options_.probe)
    options_.probe = [](const std::string& folder) {
      return snapshot::probe(folder, print_stamped);
    };
  if (!options_.sync)
    options_.sync = [timings = options_.timings] { return run::sync({}, timings); };
  install_dir_ = options_.form.install_dir;
}

// The jobs end first: nothing they use may go before them.
WizardModel::~WizardModel() { jobs_.reset(); }

void WizardModel::on_changed(std::function<void()> fn) { on_changed_ = std::move(fn); }
void WizardModel::on_job_finished(std::function<void()> fn) {
  // The wake hook goes to the runner, which calls it on a job's thread when the job ends.
  jobs_->runner.set_woken(std::move(fn));
}
void WizardModel::on_close(std::function<void()> fn) { on_close_ = std::move(fn); }
void WizardModel::on_open_status(std::function<void()> fn) { on_open_status_ = std::move(fn); }

void WizardModel::changed() {
  if (on_changed_) on_changed_();
}

// changed runs after the event whether or not it threw, so the face always redraws, and no error
// escapes into the face's event loop.
void WizardModel::guarded(const std::function<void()>& event, bool pressed) {
  try {
    // A new press starts afresh; a job's outcome leaves an earlier error shown.
    if (pressed) view_.error.clear();
    event();
  } catch (const std::exception& error) {
    view_.error = text::cut(error.what(), ERROR_CHARS);
  } catch (...) {
    view_.error = "unknown error";
  }
  changed();
}

// A second press of the same button within DOUBLE_PRESS returns true, so the caller ignores it.
// The zero time_point marks a button never pressed. A repeat does not move the stored time, so a
// burst of presses is measured from its first press.
bool WizardModel::double_click(int button) {
  const auto now = options_.clock();
  auto& last = last_press_[static_cast<std::size_t>(button)];
  if (last != std::chrono::steady_clock::time_point{} && now - last < DOUBLE_PRESS) return true;
  last = now;
  return false;
}

void WizardModel::start() {
  guarded([this] {
    // Loads any existing settings before the first show, so the welcome step can describe them and
    // the key entry starts filled in.
    existing_setup();
    view_.key_text = key_.value_or("");
    show();
  });
}

void WizardModel::existing_setup() {
  try {
    // Settings that fail to load count as none, and every field derived from them keeps its
    // default.
    existing_ = config::load();
  } catch (const std::exception&) {
    existing_.reset();
    return;
  }
  folder_ = existing_->folder();
  times_ = existing_->times();
  if (times_.empty()) times_ = DEFAULT_TIMES;
  // On a rerun, the install folder follows the agent path recorded by the last install, so the
  // programs go back to the same place.
  if (!existing_->agent_path().empty()) install_dir_ = folder_part(existing_->agent_path());
  try {
    const auto& e = *existing_;
    // Re-encodes the saved settings as a Sync Key to prefill the entry; if encoding throws, no key
    // is offered.
    key_ = synckey::encode(e.slug(), e.name(), e.role(), e.password, e.ref(), e.host());
  } catch (const std::exception&) {
    key_.reset();
  }
}

// ---- Frame ----------------------------------------------------------------------

void WizardModel::show() {
  ++check_;  // an outcome still on its way belongs to the step being left
  const int step = view_.step;
  view_.title = STEPS[static_cast<std::size_t>(step)];
  view_.subtitle = SUBTITLES[static_cast<std::size_t>(step)];
  // The shared frame fields are reset before the step's own case runs, so nothing from the step
  // being left carries over.
  view_.back_enabled = step > 0;
  view_.next_enabled = true;
  view_.next_text = "Next";
  view_.hint.clear();
  view_.message = {};
  view_.step_button_enabled = true;
  switch (step) {
    case WELCOME: {
      view_.cards = {{theme::ACCENT, "SoftTrade is only ever READ",
                      "Every file is copied first and the copy is read. Your books are\nnever "
                      "opened for writing and nothing in them is changed."}};
      if (existing_) {
        // Shows "?" for an empty name or folder, so the card never has blank fields.
        const auto or_unknown = [](const std::string& text) { return text.empty() ? "?" : text; };
        view_.cards.push_back(
            {theme::AMBER, "This PC is already set up",
             "Syncing:   " + or_unknown(existing_->name()) +
                 "\nFrom:      " + or_unknown(existing_->folder()) +
                 "\nAt:        " + text::join(existing_->times(), ", ") +
                 "\n\nContinuing replaces this. Your settings are filled in\nalready, so you can "
                 "change just what you need."});
        view_.welcome_note.clear();
        view_.next_text = "Replace setup";
      } else {
        view_.welcome_note = WELCOME_NEED_KEY;
        view_.next_text = "Start";
      }
      break;
    }
    case SYNC_KEY:
      // Next stays disabled until a key has been checked; coming back to this step with a checked
      // key shows its success message again.
      view_.next_enabled = key_payload_.has_value();
      if (key_payload_) key_ok();
      break;
    case SOFTTRADE:
      // The entry is filled only when empty: a saved folder wins over a guessed one, and text the
      // user typed is kept.
      if (view_.folder_text.empty()) view_.folder_text = folder_.empty() ? guess_folder() : folder_;
      view_.next_enabled = probe_.has_value();
      if (probe_) folder_ok();
      break;
    case SCHEDULE: {
      // Selects the preset whose times match times_ exactly. If none match, the first preset is
      // chosen and its times replace times_.
      const auto selected = std::find_if(PRESETS.begin(), PRESETS.end(),
                                         [this](const Preset& p) { return p.times == times_; });
      view_.preset = selected == PRESETS.end() ? 0 : static_cast<int>(selected - PRESETS.begin());
      times_ = PRESETS[static_cast<std::size_t>(view_.preset)].times;
      view_.dest_text = install_dir_;
      show_preset();
      break;
    }
    case INSTALL:
      // The face starts the install once it has drawn the step.
      view_.next_enabled = false;
      view_.back_enabled = false;
      break;
    case DONE:
      done_texts();
      view_.next_text = "Close";
      view_.back_enabled = false;
      break;
  }
}

void WizardModel::busy(bool on, const std::string& hint) {
  // Next is disabled exactly while work runs, and the hint names that work.
  view_.next_enabled = !on;
  view_.hint = hint;
}

void WizardModel::next() {
  guarded([this] {
    // Ignored while Next is disabled, or when this press repeats one made within DOUBLE_PRESS.
    if (!view_.next_enabled || double_click(NEXT_BUTTON)) return;
    switch (view_.step) {
      case SCHEDULE:
        // The schedule step advances only once the chosen install folder has proved writable.
        if (!settle_install_dir()) return;
        break;
      case INSTALL:
        // The install step advances only after first_sync_done has run.
        if (!installed_) return;
        break;
      case DONE:
        // On the done step, Next closes the wizard instead of advancing.
        if (on_close_) on_close_();
        return;
      default:
        break;
    }
    ++view_.step;
    show();
  });
}

void WizardModel::back() {
  guarded([this] {
    if (!view_.back_enabled || view_.step <= 0) return;
    --view_.step;
    show();
  });
}

void WizardModel::finish() {
  guarded([this] {
    if (view_.step != DONE || double_click(FINISH_BUTTON)) return;
    if (on_close_) on_close_();
  });
}

void WizardModel::open_status() {
  guarded([this] {
    if (view_.step != DONE) return;
    if (on_open_status_) on_open_status_();
  });
}

bool WizardModel::settle_install_dir() {
  // Turns the typed destination into the install folder and tries writing there. A failure is
  // shown in red and keeps the wizard on this step; success stores the folder for the install
  // plan.
  const std::string folder =
      install::install_folder_for(view_.dest_text, options_.form.install_dir, platform::WINDOWS);
  try {
    install::check_writable(platform::path_from_utf8(folder));
  } catch (const std::exception& error) {
    view_.message = {
        "Cannot write to " + folder + "\n(" + error.what() + ") - pick another folder.",
        theme::RED};
    return false;
  }
  install_dir_ = folder;
  return true;
}

// ---- Sync Key -----------------------------------------------------------------

void WizardModel::key_changed(const std::string& text) {
  // Capturing text by reference is enough here, because guarded runs the event before returning.
  guarded([this, &text] {
    view_.key_text = text;
    // A key checked before is no longer what the entry holds.
    if (key_payload_ && trimmed(text) != checked_key_text_) {
      key_payload_.reset();
      // Raising check_ also drops the outcome of any check still running for the old text.
      ++check_;
      if (view_.step == SYNC_KEY) {
        view_.next_enabled = false;
        view_.message = {};
      }
    }
  });
}

void WizardModel::check_key() {
  guarded([this] {
    if (view_.step != SYNC_KEY) return;
    const std::string text = trimmed(view_.key_text);
    key_payload_.reset();
    view_.next_enabled = false;
    std::optional<std::string> already;  // a code traded before is never sent again
    for (const auto& [code, key] : redeemed_)
      if (code == text::upper(text)) already = key;
    // Only text that looks like an install code and was not traded before goes to the network to
    // be redeemed.
    const bool is_code = !already && claim::looks_like_claim(text);
    if (!is_code) {
      // A key (or a code traded before) is decoded here: no network, no wait.
      try {
        // This decode only screens the text and its result is not kept; the job decodes again.
        synckey::decode(already.value_or(text));
      } catch (const synckey::InvalidKey& error) {
        view_.message = {error.what(), theme::RED};
        return;
      }
      view_.message = {"Key looks right. Connecting...", theme::DIM};
      busy(true, "connecting");
    } else {
      view_.message = {"Checking that code ...", theme::DIM};
      busy(true, "checking the code");
      ++claims_sent_;
    }
    // The job's outcome carries this number. Any later show, edit or check raises check_, which
    // makes the outcome stale.
    const int check = ++check_;
    ++checks_running_;
    jobs_->runner.start(
        [text, already, is_code, redeem = options_.redeem, prove = options_.prove] {
          KeyCheck found;
          found.key_text = already.value_or(text);
          try {
            if (is_code) {
              found.key_text = redeem(text);
              found.redeemed = found.key_text;
            }
            found.payload = synckey::decode(found.key_text);
          } catch (const synckey::InvalidKey& error) {
            found.refused = error.what();
            found.payload.reset();
            return found;
          }
          try {
            prove(*found.payload);
          } catch (const std::exception& error) {
            // A connection failure is recorded rather than thrown, so the key text and payload
            // stay in the result.
            found.connection_error = error.what();
          }
          return found;
        },
        [this, check, text](worker::Job& job) {
          --checks_running_;
          // A job that threw becomes a KeyCheck with only connection_error set, which the branches
          // below report as a connection problem.
          const KeyCheck found = job.error() ? KeyCheck{{}, {}, {}, {}, job.error()->text}
                                             : std::any_cast<KeyCheck>(job.result());
          // A traded code is remembered even when the outcome is stale, so the same code is never
          // sent again.
          if (found.redeemed) redeemed_.emplace_back(text::upper(text), *found.redeemed);
          if (check != check_) return;
          busy(false);
          view_.next_enabled = false;
          if (found.refused) {
            view_.message = {*found.refused, theme::RED};
          } else if (found.connection_error || !found.payload) {
            // A missing payload with no error reaches connection_problem as an empty string, which
            // shows "connection failed".
            view_.message = {connection_problem(found.connection_error.value_or("")), theme::RED};
          } else {
            key_ = found.key_text;
            key_payload_ = found.payload;
            // Stores the trimmed text that passed, so key_changed can tell whether the entry still
            // holds it.
            checked_key_text_ = text;
            key_ok();
          }
        });
  });
}

void WizardModel::key_ok() {
  view_.message = {"Connected. This PC will sync data for:\n\n    " + key_payload_->name +
                       "\n\nIf that is not your business, stop and tell us.",
                   theme::GREEN};
  view_.next_enabled = true;
}

// ---- SoftTrade ----------------------------------------------------------------

void WizardModel::folder_changed(const std::string& text) {
  guarded([this, &text] {
    view_.folder_text = text;
    // The same rule as for the key: changing the text away from the probed folder discards the
    // probe and any probe still running.
    if (probe_ && trimmed(text) != checked_folder_text_) {
      probe_.reset();
      ++check_;
      if (view_.step == SOFTTRADE) {
        view_.next_enabled = false;
        view_.message = {};
      }
    }
  });
}

void WizardModel::folder_chosen(const std::string& path) {
  // An empty path changes nothing.
  if (!path.empty()) folder_changed(install::native_path(path));
}

void WizardModel::test_folder() {
  guarded([this] {
    if (view_.step != SOFTTRADE) return;
    const std::string folder = trimmed(view_.folder_text);
    probe_.reset();
    view_.message = {"Opening your SoftTrade files... this can take a minute.", theme::DIM};
    busy(true, "reading SoftTrade");
    const int check = ++check_;
    ++checks_running_;
    jobs_->runner.start([folder, probe = options_.probe] { return probe(folder); },
                        [this, check](worker::Job& job) {
                          --checks_running_;
                          if (check != check_) return;
                          busy(false);
                          view_.next_enabled = false;
                          if (job.error()) {
                            view_.message = {text::cut(job.error()->text, ERROR_CHARS), theme::RED};
                            return;
                          }
                          const auto result = std::any_cast<snapshot::ProbeResult>(job.result());
                          if (!result.ok) {
                            view_.message = {result.error.value_or(""), theme::RED};
                            return;
                          }
                          // folder_ keeps the folder as place_of_folder resolves it, while the
                          // entry and the checked text keep the probe's own folder text.
                          folder_ = folders::place_of_folder(result.folder).folder;
                          probe_ = result;
                          view_.folder_text = result.folder;
                          checked_folder_text_ = result.folder;
                          folder_ok();
                        });
  });
}

void WizardModel::folder_ok() {
  const auto& p = *probe_;
  view_.message = {"Read successfully.\n\n    " + std::to_string(p.tables) + " tables, " +
                       status::thousands(p.rows) +
                       " rows\n    Most recent transaction: " + p.data_to.value_or("unknown") +
                       "\n    Read using: " + snapshot::engine_text(p) +
                       "\n\nNothing was changed." + network_note(folder_),
                   theme::GREEN};
  view_.next_enabled = true;
}

// ---- Schedule -----------------------------------------------------------------

void WizardModel::choose_preset(int index) {
  guarded([this, index] {
    // Out-of-range indexes are ignored.
    if (index < 0 || index >= static_cast<int>(PRESETS.size())) return;
    view_.preset = index;
    times_ = PRESETS[static_cast<std::size_t>(index)].times;
    show_preset();
  });
}

void WizardModel::show_preset() {
  std::vector<std::string> late;
  // Times are compared as text; with zero-padded "HH:MM" values that order matches the clock's.
  for (const auto& time : times_)
    if (time < WINDOW_START || time > WINDOW_END) late.push_back(time);
  if (!late.empty()) {
    view_.message = {"Note: " + text::join(late, ", ") +
                         " falls outside the hours our servers process data\n(" + WINDOW_START +
                         " to " + WINDOW_END + "). Those uploads are picked up the next morning.",
                     theme::AMBER};
  } else {
    // The spread is mentioned only when it is positive.
    const auto within = spread_minutes();
    view_.message = {"Selected: " + text::join(times_, ", ") +
                         (within > 0 ? " - syncs start within " + std::to_string(within) +
                                           " minutes of these times"
                                     : std::string()),
                     theme::FAINT};
  }
}

// Uses the saved settings' spread window when settings exist, else the default. duration_cast
// truncates, so a 90-second window counts as 1 minute and anything under a minute as 0.
long long WizardModel::spread_minutes() const {
  const auto window =
      existing_ ? existing_->spread_window()
                : std::chrono::seconds(std::chrono::minutes(config::DEFAULT_SPREAD_MINUTES));
  return std::chrono::duration_cast<std::chrono::minutes>(window).count();
}

void WizardModel::dest_changed(const std::string& text) {
  // Nothing is checked here; settle_install_dir checks the folder when Next is pressed.
  guarded([this, &text] { view_.dest_text = text; });
}

void WizardModel::dest_chosen(const std::string& path) {
  if (!path.empty()) dest_changed(install::native_path(path));
}

// ---- Install ------------------------------------------------------------------

void WizardModel::install() {
  guarded([this] {
    if (double_click(INSTALL_BUTTON)) return;
    run_install();
  });
}

namespace {

// This PC's fixed start offset for the tenant of the saved settings.
std::chrono::seconds install_offset(const fs::path& saved) {
  // Reads the just-saved members into a fresh document, so the offset follows the saved slug and
  // spread window together with this PC's host name.
  config::Document doc;
  doc.members = config::read_members(saved);
  return schedule::spread_offset(doc.slug(), platform::host_name(), doc.spread_window());
}

// Creates and confirms the tasks, asking for administrator rights when
// needed; true when every task is confirmed.
bool schedule_tasks(const install::Form& form, const std::string& agent,
                    const std::vector<std::string>& times, std::chrono::seconds offset,
                    const LogFn& say) {
  // An administrator registers and then verifies the tasks directly. Otherwise apply_elevated asks
  // Windows for rights, and its own ok is the result, with no separate verification.
  if (form.is_admin()) {
    const auto registration = form.apply(agent, times, offset);
    for (const auto& error : registration.errors) say("  note: " + error);
    say("  running as: " + registration.ran_as);
    const auto verification = form.verify(times);
    say("  " + std::to_string(verification.present.size()) + " of " + std::to_string(times.size()) +
        " scheduled task(s) confirmed present");
    for (const auto& name : verification.missing) say("    MISSING: " + name);
    if (!verification.ok) {
      say("");
      say("  SYNCING WILL NOT HAPPEN AUTOMATICALLY.");
      say("  Use 'Sync now' in Quillfeed Status, or tell us.");
    }
    return verification.ok;
  }
  say("  This needs administrator rights. Windows will ask you now -");
  say("  please click Yes. (It is only needed to create the schedule.)");
  const auto elevated = form.apply_elevated(agent, times, offset);
  say("  " + elevated.message);
  if (!elevated.ok) {
    say("");
    say("  WITHOUT THIS, SYNCING WILL NOT HAPPEN AUTOMATICALLY.");
    say("  Close this and re-run setup with 'Run as administrator',");
    say("  or press Sync now in Quillfeed Status each day.");
  }
  return elevated.ok;
}

// A by-value snapshot of what the install needs, so the job reads nothing of the model while it
// runs.
struct InstallPlan {
  install::Form form;
  std::string key;
  std::string folder;
  std::vector<std::string> times;
  std::string install_dir;
  bool existing = false;
};

// Everything the Install step does up to the first sync, on a job's thread.
InstallOutcome install_sequence(const InstallPlan& plan, const LogFn& say) {
  // Reports each step through say. It returns early with saved false when the runtime check or the
  // save fails, and with stopped true when the binaries fail to install. Otherwise it returns
  // after announcing the first sync, which the caller runs as the next job.
  const install::Form& form = plan.form;
  InstallOutcome outcome;
  say(RULE);
  say(std::string("Quillfeed setup  (administrator: ") + (form.is_admin() ? "yes" : "NO") + ")");
  // The runtime check is made only for Windows forms. The first advice line is prefixed with
  // FAILED and the rest are indented.
  if (const auto missing = form.windows ? folders::missing_runtime(install::program_folder())
                                        : std::vector<std::string>{};
      !missing.empty()) {
    const auto advice = folders::runtime_advice(missing);
    for (std::size_t i = 0; i < advice.size(); ++i) say((i ? "  " : "FAILED: ") + advice[i]);
    return outcome;
  }

  say("Saving settings ...");
  fs::path saved;
  try {
    // Settings are saved before the programs are installed. The agent path recorded here is
    // replaced below with the path inside the install folder.
    saved = config::save(plan.key, plan.folder, plan.times, {},
                         platform::path_to_utf8(install::agent_exe(form)));
  } catch (const std::exception& error) {
    say(std::string("FAILED to save settings: ") + error.what());
    return outcome;
  }
  outcome.saved = true;
  say("  saved to " + platform::path_to_utf8(saved));
  say("  your key is encrypted for this PC only");
  for (const auto& line : split_lines(folders::place_of_folder(plan.folder).note))
    say("  note: " + line);
  say("");
  say("");

  if (plan.existing) {
    try {
      // The old tasks are only counted and reported here; a failure to list them is ignored.
      const auto tasks = form.existing();
      if (!tasks.empty())
        say("Removing the previous schedule (" + std::to_string(tasks.size()) + " task(s)) ...");
    } catch (const std::exception&) {
      // The schedule is made anew below whatever was there.
    }
  }
  say("Clearing anything left running ...");
  // Running agents are stopped before the binaries in the install folder are replaced.
  form.kill_running_agents(say, platform::path_from_utf8(plan.install_dir));
  form.enable_task_history(say);

  say("");
  say("Installing the program ...");
  if (!install::install_binaries(say, platform::path_from_utf8(plan.install_dir), form,
                                 std::nullopt, &outcome.shortcut)) {
    say("");
    say("INSTALL FAILED: the programs are not in " + plan.install_dir +
        ", so nothing was scheduled.");
    say("  Close this and run setup again, with 'Run as administrator'.");
    outcome.stopped = true;
    return outcome;
  }
  if (form.is_admin())
    folders::secure_folders(platform::path_from_utf8(plan.install_dir), saved, say);
  const fs::path agent = platform::path_from_utf8(plan.install_dir) / form.agent_name();

  // Records the installed agent's path, which existing_setup reads on a later run to find the
  // install folder. A failure is only a note, since the programs are already in place.
  try {
    auto members = config::read_members(saved);
    members["agent_path"] = platform::path_to_utf8(agent);
    config::write_members(saved, members);
  } catch (const std::exception& error) {
    say(std::string("  note: could not update the recorded path: ") + error.what());
  }

  say("");
  say("Creating the schedule ...");
  // scheduled stays false if scheduling throws, and the install still goes on to the first sync.
  try {
    outcome.scheduled =
        schedule_tasks(form, platform::path_to_utf8(agent), plan.times, install_offset(saved), say);
  } catch (const std::exception& error) {
    say(std::string("  note: ") + error.what());
    say("");
    say("  SYNCING WILL NOT HAPPEN AUTOMATICALLY.");
    say("  Use 'Sync now' in Quillfeed Status, or tell us.");
  }

  say("");
  say("Running the first sync now. This can take a few minutes ...");
  return outcome;
}

}  // namespace

void WizardModel::run_install() {
  // Runs at most once, and only on the install step.
  if (view_.step != INSTALL || install_started_) return;
  install_started_ = true;
  view_.log.clear();
  busy(true, "installing");
  view_.back_enabled = false;
  // An empty key is sent when none was checked.
  InstallPlan plan{options_.form, key_.value_or(""), folder_,
                   times_,        install_dir_,      existing_.has_value()};
  // Each line goes to setup.log, then into the shared buffer under its lock, then wakes the UI
  // thread to drain it. It captures the buffer and the waker rather than the model.
  const LogFn say = [said = jobs_->said, wake = jobs_->runner.waker()](const std::string& line) {
    install::append_setup_log(line);
    {
      std::lock_guard lock(said->mutex);
      said->lines.push_back(line);
    }
    wake();
  };
  jobs_->runner.start([plan, say] { return install_sequence(plan, say); },
                      [this](worker::Job& job) { installed_programs(job); });
}

void WizardModel::installed_programs(worker::Job& job) {
  // Drains the lines said so far before the outcome is applied, so the log reads in order.
  take_lines();
  if (job.error()) {
    // Nothing in the sequence lets an error out; should one, the window says it.
    view_.log.push_back("FAILED: " + text::cut(job.error()->text, ERROR_CHARS));
    view_.hint.clear();
    return;
  }
  outcome_ = std::any_cast<InstallOutcome>(job.result());
  if (!outcome_.saved || outcome_.stopped) {
    // The settings and the programs are the install's ground: without them
    // it stops here, and the log says why.
    view_.hint.clear();
    return;
  }
  // The first sync runs as a second job, started only after the install job's outcome has been
  // applied.
  busy(true, "first sync running");
  jobs_->runner.start([sync = options_.sync] { return sync(); },
                      [this](worker::Job& done) { first_sync_done(done); });
}

void WizardModel::first_sync_done(worker::Job& job) {
  busy(false);
  // These lines go to the window only: setup.log ends with the install.
  view_.log.push_back("");
  if (job.error()) {
    // first_sync stays empty in this case, which done_texts counts as not synced.
    outcome_.first_sync_error = text::cut(job.error()->text, ERROR_CHARS);
    view_.log.push_back("First sync failed: " + outcome_.first_sync_error);
    view_.log.push_back("Setup is still complete -- the next scheduled run will retry.");
  } else {
    outcome_.first_sync = std::any_cast<int>(job.result());
    view_.log.push_back(*outcome_.first_sync == run::EXIT_DONE
                            ? "First sync finished successfully."
                            : "First sync did not complete. Open Quillfeed Status for details.");
  }
  // Set whatever the sync returned, so Next can move on to the done step.
  installed_ = true;
  view_.next_text = "Finish";
}

void WizardModel::take_lines() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(jobs_->said->mutex);
    // Swapping under the lock holds up the job only briefly; the append happens outside the lock.
    lines.swap(jobs_->said->lines);
  }
  view_.log.insert(view_.log.end(), lines.begin(), lines.end());
}

// ---- Done ---------------------------------------------------------------------

void WizardModel::done_texts() {
  const std::string name = key_payload_ ? key_payload_->name : "";
  const std::string times = text::join(times_, ", ");
  // An empty first_sync never equals EXIT_DONE, so a sync job that threw counts as not synced.
  const bool synced = outcome_.first_sync == run::EXIT_DONE;
  std::string text;
  if (outcome_.scheduled) {
    const auto within = spread_minutes();
    text = "\n" + name + " will now sync automatically " +
           (within > 0 ? "within " + std::to_string(within) + " minutes of" : std::string("at")) +
           ":\n\n    " + times + "\n";
  } else {
    text = "\n" + name + " is installed, but the schedule could not be confirmed:\nsyncing will " +
           "NOT happen automatically at " + times +
           ".\nUse \"Sync now\" in Quillfeed Status, or run setup again as administrator.\n";
  }
  if (!synced) {
    text += "\nThe first sync did not complete" +
            (outcome_.first_sync_error.empty() ? std::string()
                                               : ": " + text::cut(outcome_.first_sync_error, 120)) +
            ".\nQuillfeed Status shows what happened.\n";
  }
  text += "\nYou can close this window. To check on it later, open\n\"Quillfeed Status\" ";
  // Without a desktop shortcut, the text points to the install folder, normalised through a path
  // round trip.
  text += outcome_.shortcut
              ? "from its desktop shortcut.\n"
              : "from " + platform::path_to_utf8(platform::path_from_utf8(install_dir_)) + ".\n";
  // The happy title and colour need both a confirmed schedule and a first sync that finished with
  // EXIT_DONE.
  view_.done_title = outcome_.scheduled && synced ? "You're all set" : "Set up, with a problem";
  view_.done_colour = outcome_.scheduled && synced ? theme::ACCENT : theme::AMBER;
  view_.done_text = text;
}

// ---- Jobs ---------------------------------------------------------------------

void WizardModel::pump() {
  // Drains the log before running outcome callbacks. The false argument keeps an error shown by an
  // earlier press.
  guarded(
      [this] {
        take_lines();
        jobs_->runner.pump();
      },
      false);
}

bool WizardModel::jobs_running() const { return jobs_->runner.running(); }

bool WizardModel::may_close() const {
  // Closing is refused only on the install step, after the install has started, while a job is
  // still running.
  return !(view_.step == INSTALL && install_started_ && jobs_->runner.running());
}

void WizardModel::settle() {
  guarded(
      [this] {
        // Lines are drained after the wait, so every line the jobs said is in the log.
        jobs_->runner.settle();
        take_lines();
      },
      false);
}

}  // namespace quillfeed::wizard
