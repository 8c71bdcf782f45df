// Folder modes, network file systems, running programs and the environment.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace quillfeed::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  const int code = errno;
  throw OsError(what + " " + path.string() + ": " + std::strerror(code), code);
}

std::string mode_text(unsigned bits) {
  if (bits == 7) return "full";
  if (bits == 5) return "read-execute";
  return "0x" + std::to_string(bits);
}

}  // namespace

// Root owns it; others may read and enter, or, for shared files, also create
// files there (with the sticky bit, so nobody removes another's file).
void restrict_folder(const fs::path& folder, FolderUse use) {
  if (::geteuid() == 0 && ::chown(folder.c_str(), 0, 0) != 0) fail("cannot give root", folder);
  const mode_t mode = use == FolderUse::programs ? 0755 : 01777;
  if (::chmod(folder.c_str(), mode) != 0) fail("cannot set the mode of", folder);
}

FolderRights folder_rights(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) fail("cannot read the mode of", folder);
  FolderRights rights;
  rights.owner = std::to_string(st.st_uid);
  rights.entries = {{"owner", mode_text((st.st_mode >> 6) & 7), false},
                    {"group", mode_text((st.st_mode >> 3) & 7), false},
                    {"others", mode_text(st.st_mode & 7), false}};
  return rights;
}

NetworkPath network_path(const std::string& folder) {
  struct statfs fs_info {};
  if (::statfs(folder.c_str(), &fs_info) != 0) return {};
  // NFS, SMB/CIFS (both magic numbers) and FUSE mounts such as sshfs.
  switch (static_cast<unsigned long>(fs_info.f_type)) {
    case 0x6969:
    case 0xFF534D42:
    case 0xFE534D42:
    case 0x517B:
    case 0x65735546:
      return {true, folder};
    default:
      return {};
  }
}

std::vector<RunningProgram> programs_under(const fs::path& folder) {
  const auto prefix = fs::weakly_canonical(folder).string() + "/";
  const auto self = std::to_string(::getpid());
  std::vector<RunningProgram> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto pid = entry.path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;  // another user's process, or one that just ended
    auto exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (ec) continue;
    // A program replaced on disk since it started still names its old path.
    constexpr std::string_view DELETED = " (deleted)";
    if (exe.ends_with(DELETED)) exe.resize(exe.size() - DELETED.size());
    if (exe.starts_with(prefix))
      found.push_back({static_cast<std::uint32_t>(std::stoul(pid)), fs::path(exe)});
  }
  return found;
}

bool end_program(std::uint32_t pid, std::chrono::milliseconds wait) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
  const auto proc = fs::path("/proc") / std::to_string(pid);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Gone, or a zombie that its parent has yet to collect.
    std::error_code ec;
    if (!fs::exists(proc / "exe", ec) || fs::read_symlink(proc / "exe", ec).empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> oem_text(std::string_view utf8) {
  for (char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  return std::string(utf8);
}

std::vector<std::string> missing_libraries(const std::vector<std::string>&, const fs::path&) {
  return {};
}

bool scheduled_task_denied(const std::string&) { return false; }

}  // namespace quillfeed::platform
