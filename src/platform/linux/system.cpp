/*
 * Linux forms of the platform calls: running a child program, the product's folders, host name,
 * executable path, arguments and the local UTC offset. run_child spawns with posix_spawnp, sends
 * the child's standard output and error into two pipes, and drains both with poll until each
 * reaches end of file or the time limit passes. It then reaps the child and folds its status into
 * one exit code. Pipe and SpawnActions release their descriptors and spawn actions on every path,
 * throws included.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace quillfeed::platform {
namespace fs = std::filesystem;

namespace {

// Unset and empty variables both give an empty string, which the callers here treat alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Both ends of a pipe, closed on every path.
struct Pipe {
  // -1 marks an end already closed, so the destructor and close_end skip it.
  int fd[2] = {-1, -1};
  Pipe() {
    // O_CLOEXEC keeps the pipe out of the child except for the ends duplicated onto 1 and 2, which
    // do not carry the flag.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw OsError(std::strerror(errno), errno);
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

bool is_admin() { return ::geteuid() == 0; }

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw OsError("no program to run", EINVAL);
  Pipe out, err;
  SpawnActions fa;
  if (options.null_input)
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  // The child's standard output and error become the pipes' write ends; standard input is
  // inherited unless null_input is set.
  posix_spawn_file_actions_adddup2(&fa.actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa.actions, err.fd[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa.actions, nullptr, args.data(), environ);
  if (rc != 0) throw OsError(argv[0] + ": " + std::strerror(rc), rc);
  // The parent closes its copies of the write ends; otherwise read would never see end of file
  // after the child exits.
  out.close_end(1);
  err.close_end(1);

  ChildResult result;
  auto deadline = options.time_limit
                      ? std::optional(std::chrono::steady_clock::now() + *options.time_limit)
                      : std::nullopt;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    // -1 waits without limit; with a deadline the remaining time is clamped at 0, so a deadline
    // already passed makes poll return 0 at once.
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    // No ready descriptor means the deadline passed: the child is killed and the output read so
    // far is kept.
    if (n == 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read too, so a closed pipe yields 0 and its stream is dropped; a
      // negative fd makes poll ignore that entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports 128 plus the signal number, so one killed at the time limit
  // by SIGKILL gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

fs::path data_folder() {
  if (auto pd = env("ProgramData"); !pd.empty()) return fs::path(pd) / "Quillfeed";
  if (is_admin()) return "/var/lib/quillfeed";
  if (auto state = env("XDG_STATE_HOME"); !state.empty()) return fs::path(state) / "quillfeed";
  return fs::path(env("HOME")) / ".local" / "state" / "quillfeed";
}

fs::path temp_dir() {
  auto t = env("TMPDIR");
  return t.empty() ? fs::path("/tmp") : fs::path(t);
}

std::string host_name() {
  char name[256] = {};
  // One byte is held back so that the name stays NUL-terminated even when truncated.
  if (::gethostname(name, sizeof name - 1) != 0) throw OsError(std::strerror(errno), errno);
  return name;
}

bool open_folder(const fs::path& folder) {
  try {
    ChildOptions options;
    options.time_limit = std::chrono::seconds(10);
    // A failure to start xdg-open, or a non-zero exit, gives false instead of an exception.
    return run_child({"xdg-open", folder.string()}, options).exit_code == 0;
  } catch (const OsError&) {
    return false;
  }
}

fs::path self_executable() { return fs::read_symlink("/proc/self/exe"); }

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void buffer_standard_streams() {}

long utc_offset_seconds(std::chrono::system_clock::time_point when) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm local;
  localtime_r(&t, &local);
  // tm_gmtoff is seconds east of UTC at that instant, daylight saving included.
  return local.tm_gmtoff;
}

}  // namespace quillfeed::platform
