// The folders a setup deals with: the access lists of those it leaves behind
// (the programs may be changed only by administrators, as a scheduled task
// runs them as SYSTEM; the configuration only read by users; the logs written
// by every account), the runtime the programs need, how a scheduled run names
// a SoftTrade folder, and where one probably is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/log_fn.h"

namespace quillfeed::folders {

// Sets the lists of the install folder, of the folder of config.json and of
// the logs folder (made when missing). Says what it did or could not do, one
// line each; never throws.
void secure_folders(const std::filesystem::path& install_dir,
                    const std::filesystem::path& config_path, const LogFn& log);

// The Visual C++ runtime DLLs that the shipped libraries import and that come
// with the Visual C++ Redistributable, not with Windows.
inline const std::vector<std::string> VC_RUNTIME_DLLS = {"VCRUNTIME140.dll"};

// Those of VC_RUNTIME_DLLS that a program in `folder` could not load.
std::vector<std::string> missing_runtime(const std::filesystem::path& folder);

// The lines that tell the user what to install for the missing DLLs.
std::vector<std::string> runtime_advice(const std::vector<std::string>& missing);

// Where a SoftTrade folder is, as the scheduled runs must name it: a mapped
// drive letter becomes its network path, since the scheduler's account has no
// drive letters of the user's; and for any network folder, a note that the
// computer's own account must be allowed to read the share.
struct FolderPlace {
  std::string folder;
  std::string note;  // empty for a folder on this PC
};
FolderPlace place_of_folder(const std::string& folder);

// The first SoftTrade company folder (one holding "AcMast.mdb") under
// SoftTrade/ZUVO/001 or ZUVO/001 of the given base folders, or nothing.
std::optional<std::filesystem::path> find_folder(const std::vector<std::filesystem::path>& bases);
// The preset folder when it holds "AcMast.mdb", else the same search over the
// working directory, the user's home and Documents folders and the system
// drive's root, in that order.
inline constexpr const char* PRESET_FOLDER_VAR = "QUILLFEED_SOFTTRADE_FOLDER";
std::optional<std::filesystem::path> find_folder();

}  // namespace quillfeed::folders
