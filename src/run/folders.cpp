/*
 * Performs setup's folder and runtime checks. secure_folders creates and restricts three folders
 * in turn, reporting each through the optional log callback. missing_runtime asks the platform
 * which Visual C++ runtime DLLs cannot be loaded from a folder, and runtime_advice turns that list
 * into lines for the user. place_of_folder rewrites a mapped-drive folder to the path scheduled
 * runs must use and adds a note for any network folder.
 */
#include "run/folders.h"

#include "platform/platform.h"
#include "tenant/config.h"

namespace quillfeed::run {

namespace fs = std::filesystem;

void secure_folders(const fs::path& install_dir, const fs::path& config_path, const LogFn& log) {
  // Each folder gets its own try block, so an exception while creating or restricting one becomes
  // a note line and the remaining folders are still attempted.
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
  // Joins the names with ", ", so {"A.dll", "B.dll"} gives "A.dll, B.dll"; an empty list leaves
  // the parentheses empty.
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  return {"This PC lacks the Microsoft Visual C++ runtime (" + names + "),",
          "which Quillfeed needs to reach the database. Install the Microsoft",
          "Visual C++ Redistributable for Visual Studio 2015-2022 (x64),",
          "vc_redist.x64.exe from Microsoft, then run setup again.",
          "Nothing was changed on this PC."};
}

FolderPlace place_of_folder(const std::string& folder) {
  const auto place = platform::network_path(folder);
  // A folder on this PC is returned exactly as given, with an empty note.
  if (!place.network) return {folder, ""};
  // A network folder whose UNC path is unknown is still returned as typed, and the note asks the
  // user to choose it again by its share path.
  if (place.unc.empty())
    return {folder,
            "This folder is on a network drive whose network path could not be found.\n"
            "Scheduled syncs run as this computer's own account, which has no drive\n"
            "letters: choose the folder by its \\\\server\\share path instead."};
  return {place.unc, "This folder is on the network: " + place.unc +
                         "\nScheduled syncs read it as this computer's own account, not as you,\n"
                         "so the share must let this computer read it."};
}

}  // namespace quillfeed::run
