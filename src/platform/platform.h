// The operating system, behind one small interface. Everything here has a
// Windows form (win32/) and a Linux form (linux/); nothing outside this folder
// includes a system header of either.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillfeed::platform {

// A failure of the operating system, worded with its own error text.
class OsError : public std::runtime_error {
 public:
  OsError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A blob that does not open with this machine's key: altered, or sealed on
// another machine.
class SealedElsewhere : public OsError {
 public:
  using OsError::OsError;
};

// A machine-wide lock that the operating system frees when the holding process
// ends, however it ends. A second take, even from the same process, is refused
// (owned() false). Any other failure of the system throws OsError with its
// cause: it is not a lock held by someone else.
class InstanceLock {
 public:
  explicit InstanceLock(const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool owned() const { return owned_; }

 private:
  bool owned_ = false;
  std::intptr_t handle_ = -1;
};

// Seals a secret for this machine (Windows: DPAPI, machine scope; Linux: an
// authenticated box under a key derived from the machine id). Failures throw
// OsError whose text is the system's own cause (Windows: "<code> (<system
// text>)"); unseal throws SealedElsewhere for a blob that was altered or
// sealed elsewhere.
std::vector<unsigned char> seal(const std::string& plain, const std::string& description);
std::string unseal(const std::vector<unsigned char>& blob);

bool is_admin();

// Base64 with the standard alphabet and "=" padding, by the system's own codec
// (libsodium on Linux, the CryptoAPI on Windows). decode gives nullopt for text
// that is not valid padded Base64.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// A cryptographic digest taken piece by piece: SHA-256, by OpenSSL on Linux
// (libcrypto loaded by the first digest; OsError when it cannot be); on
// Windows by the processor's SHA instructions, or CNG where it has none.
// ALGORITHM names it: digests are kept with that name, so that a digest taken
// by another algorithm never passes for one taken by this.
class Digest {
 public:
  static const char* const ALGORITHM;
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far, as lower-case hex. Once only.
  std::string hex();

 private:
  struct State;
  State* state_;
};

struct ChildResult {
  int exit_code = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ChildOptions {
  bool null_input = true;                               // stdin from the null device
  bool no_window = true;                                // Windows: CREATE_NO_WINDOW
  std::optional<std::chrono::milliseconds> time_limit;  // killed when exceeded
};

// Runs argv[0] (looked up on PATH) with the other arguments and captures both
// output streams. Throws OsError when the program cannot be started.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The command line a Windows program receives for argv, by the C runtime's
// quoting rules. Used on both platforms so the rule itself is testable.
std::string windows_command_line(const std::vector<std::string>& argv);

// The product's machine-wide data folder: %ProgramData%\Quillfeed on Windows;
// on Linux $ProgramData/Quillfeed when set, else /var/lib/quillfeed as root and
// $XDG_STATE_HOME/quillfeed (or ~/.local/state/quillfeed) otherwise.
std::filesystem::path data_folder();
std::filesystem::path temp_dir();
std::string host_name();
// Shows a folder in the desktop's file browser; returns false when that failed.
bool open_folder(const std::filesystem::path& folder);

// The path of the running executable.
std::filesystem::path self_executable();

// A path from UTF-8 text, on every system (a path built from a narrow string
// reads it in the ANSI code page on Windows, and byte by byte with mingw).
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A path as UTF-8 text, on every system: how paths travel through messages,
// logs and settings.
inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The program's arguments as UTF-8, its name first. Windows hands main() its
// arguments in the ANSI code page, so there they are read again from the
// UTF-16 command line; elsewhere they are main()'s own.
std::vector<std::string> arguments(int argc, char** argv);

// Gives standard output and error a buffer where they lead to a character
// device that is no console (the NUL device of a scheduled run, /dev/null):
// the C runtime leaves them unbuffered there, and Windows' runtime then asks
// the system for the console mode once per character written.
void buffer_standard_streams();

// Whether this is the Windows build, for the rules that differ by system
// without a call to it (paths, file name case, which scheduler); and the line
// end of the platform's own text files.
#ifdef _WIN32
inline constexpr bool WINDOWS = true;
inline constexpr std::string_view EOL = "\r\n";
#else
inline constexpr bool WINDOWS = false;
inline constexpr std::string_view EOL = "\n";
#endif

// ---- Folder rights ------------------------------------------------------------

// What a folder of the product is for. `programs`: SYSTEM and Administrators
// have full control, Users may only read and run (Windows), or root owns it
// with mode 0755 (Linux). `shared_files`: the same, but Users may also create
// and change files there, so runs of every account write the same logs.
enum class FolderUse { programs, shared_files };

// Gives the folder exactly the access list of `use`, cut off from what its
// parent would pass down, and makes Administrators (root) its owner where this
// process may. Files and folders inside take the new list unless they carry
// entries of their own. Throws OsError.
void restrict_folder(const std::filesystem::path& folder, FolderUse use);

struct AccessEntry {
  std::string account;  // a SID such as "S-1-5-32-545" (Linux: "owner", "group", "others")
  std::string rights;   // "full", "modify", "read-execute", or the mask as "0x..."
  bool inherited = false;
};

struct FolderRights {
  std::string owner;      // a SID (Linux: the owner's uid)
  bool inherits = false;  // takes entries from its parent
  std::vector<AccessEntry> entries;
};

// The folder's owner and access list as the system reports them.
FolderRights folder_rights(const std::filesystem::path& folder);

// Well-known accounts, by SID, as folder_rights names them.
inline constexpr std::string_view SID_SYSTEM = "S-1-5-18";
inline constexpr std::string_view SID_ADMINISTRATORS = "S-1-5-32-544";
inline constexpr std::string_view SID_USERS = "S-1-5-32-545";

// ---- Network folders ------------------------------------------------------------

struct NetworkPath {
  bool network = false;  // a UNC path or a drive letter mapped to a share
  std::string unc;       // the path as \\server\share\..., when network
};

// Whether a folder lies on a network share, and its UNC form: a mapped drive
// letter is resolved through the signed-in user's connections (which a task
// running as SYSTEM does not have). Linux: a path on a network file system.
NetworkPath network_path(const std::string& folder);

// ---- Processes ----------------------------------------------------------------

struct RunningProgram {
  std::uint32_t pid = 0;
  std::filesystem::path image;  // the program file the process runs
};

// The processes whose program file lies inside `folder` (at any depth), this
// process excepted. Processes this account may not query are not seen.
std::vector<RunningProgram> programs_under(const std::filesystem::path& folder);

// Ends the process at once and waits up to `wait` for it to be gone; false
// when it could not be ended.
bool end_program(std::uint32_t pid, std::chrono::milliseconds wait);

// ---- Environment and libraries -----------------------------------------------

// An environment variable as UTF-8 (read as UTF-16 on Windows, so it is not
// bent through the ANSI code page); nullopt when unset or empty.
std::optional<std::string> env_var(const char* name);

// UTF-8 text in the OEM code page, the one cmd reads batch files in, or nullopt
// when a character has no place there. Linux: ASCII text as it is, else nullopt.
std::optional<std::string> oem_text(std::string_view utf8);

// Of the given DLL names, those the system cannot load for a program of this
// folder (Windows: from the folder or the system folders). Always empty on Linux.
std::vector<std::string> missing_libraries(const std::vector<std::string>& names,
                                           const std::filesystem::path& folder);

#ifndef _WIN32
// A shared library opened when a command first needs it rather than at start:
// libcrypto, and the server client libraries with the dozens of others they
// pull in (TLS, Kerberos, LDAP, HTTP/2 ...), would otherwise take most of the
// time of a short command just to be loaded. It stays open for the rest of
// the process. The Windows build links its libraries, or has the linker delay
// them, instead.
class SharedLibrary {
 public:
  // Loads the library and all it needs at once, its symbols kept out of the
  // global scope. Throws OsError "cannot load <name>: <the loader's reason>".
  explicit SharedLibrary(const char* name);

  // The address of a function the library exports; throws OsError naming both.
  void* function(const char* symbol) const;

 private:
  void* handle_;
  std::string name_;
};
#endif

// Whether the system's Task Scheduler refuses this account the named task
// because it may not read it (it exists, as another account's). Asked through
// the scheduler's API, whose answers are codes, not words. Always false on Linux.
bool scheduled_task_denied(const std::string& name);

// Local time helpers: the offset east of UTC in seconds for a given instant.
long utc_offset_seconds(std::chrono::system_clock::time_point when);

// An instant as this PC's clock shows it, to the microsecond.
struct LocalTime {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::microseconds> time;
  long offset_seconds = 0;  // east of UTC

  // "HH:MM:SS".
  std::string clock_text() const {
    char text[32];  // room for any long, though hours stay below 24
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
  }
};

inline LocalTime local_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto instant = time_point_cast<microseconds>(when);
  const long offset = utc_offset_seconds(instant);
  const auto local = instant + seconds(offset);
  const auto day = floor<days>(local);
  return {year_month_day(day), hh_mm_ss(local - day), offset};
}

}  // namespace quillfeed::platform
