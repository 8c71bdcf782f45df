/*
 * Setup helpers for folders: restricting access on the install, configuration and log folders,
 * finding which Visual C++ runtime DLLs are missing and wording the advice, turning a possibly
 * mapped SoftTrade folder into the path a scheduled run can use, and searching likely places for a
 * company folder.
 */
#include "ui/core/folders.h"

#include "platform/platform.h"
#include "tenant/config.h"

namespace quillfeed::folders {

namespace fs = std::filesystem;

void secure_folders(const fs::path& install_dir, const fs::path& config_path, const LogFn& log) {
  // Each folder is handled on its own, so a failure on one is logged and the next is still
  // attempted. The folder is created first so that there is something to restrict.
  auto set = [&](const fs::path& folder, platform::FolderUse use) {
    try {
      fs::create_directories(folder);
      platform::restrict_folder(folder, use);
      if (log) log("  access rights set: " + platform::path_to_utf8(folder));
    } catch (const std::exception& error) {
      if (log)
        log("  note: could not set the access rights of " + platform::path_to_utf8(folder) + ": " +
            error.what());
    }
  };
  set(install_dir, platform::FolderUse::programs);
  set(config_path.parent_path(), platform::FolderUse::programs);
  set(config::log_dir(), platform::FolderUse::shared_files);
}

std::vector<std::string> missing_runtime(const fs::path& folder) {
  return platform::missing_libraries(VC_RUNTIME_DLLS, folder);
}

std::vector<std::string> runtime_advice(const std::vector<std::string>& missing) {
  std::string names;
  // Joins the names with ", ", for example "VCRUNTIME140.dll, X.dll".
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  return {"This PC lacks the Microsoft Visual C++ runtime (" + names + "),",
          "which Quillfeed needs to reach the database. Install the Microsoft",
          "Visual C++ Redistributable for Visual Studio 2015-2022 (x64),",
          "vc_redist.x64.exe from Microsoft, then run setup again.",
          "Nothing was changed on this PC."};
}

FolderPlace place_of_folder(const std::string& folder) {
  const auto place = platform::network_path(folder);
  // There are three outcomes: a local folder unchanged with no note; a network folder with no
  // resolvable UNC path, kept as typed with advice to pick the \\server\share path; or the UNC
  // path plus a note about the computer account's read access.
  if (!place.network) return {folder, ""};
  if (place.unc.empty())
    return {folder,
            "This folder is on a network drive whose network path could not be found.\n"
            "Scheduled syncs run as this computer's own account, which has no drive\n"
            "letters: choose the folder by its \\\\server\\share path instead."};
  return {place.unc, "This folder is on the network: " + place.unc +
                         "\nScheduled syncs read it as this computer's own account, not as you,\n"
                         "so the share must let this computer read it."};
}

std::optional<fs::path> find_folder(const std::vector<fs::path>& bases) {
  for (const auto& base : bases) {
    // Within each base, SoftTrade/ZUVO/001 is tried before ZUVO/001, and bases are tried in the
    // order given. The error_code makes an unreadable candidate count as absent.
    for (const fs::path& sub : {fs::path("SoftTrade") / "ZUVO" / "001", fs::path("ZUVO") / "001"}) {
      std::error_code ec;
      fs::path candidate = base / sub;
      if (fs::is_regular_file(candidate / "AcMast.mdb", ec)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_folder() {
  std::error_code ec;
  // A preset folder that lacks AcMast.mdb is not an error; the search simply continues as if none
  // had been set.
  if (const auto preset = platform::env_var(PRESET_FOLDER_VAR)) {
    const auto folder = platform::path_from_utf8(*preset);
    if (fs::is_regular_file(folder / "AcMast.mdb", ec)) return folder;
  }
  std::vector<fs::path> bases;
  fs::path cwd = fs::current_path(ec);
  // If the working directory cannot be read, it is left out of the search rather than stopping it.
  if (!ec) bases.push_back(cwd);
  const auto home = platform::env_var(platform::WINDOWS ? "USERPROFILE" : "HOME");
  // On Windows an unset SystemDrive falls back to "C:", and the appended "\" makes the drive's
  // root rather than its current directory.
  const fs::path system_root =
      platform::WINDOWS ? fs::path(platform::env_var("SystemDrive").value_or("C:") + "\\")
                        : fs::path("/");
  if (home) {
    bases.push_back(platform::path_from_utf8(*home));
    bases.push_back(platform::path_from_utf8(*home) / "Documents");
  }
  bases.push_back(system_root);
  return find_folder(bases);
}

}  // namespace quillfeed::folders
