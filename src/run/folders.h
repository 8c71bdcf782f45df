// The access lists of the folders a setup leaves behind: the programs may be
// changed only by administrators (a scheduled task runs them as SYSTEM), the
// configuration only read by users, and the logs written by every account.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/log_fn.h"

namespace quillfeed::run {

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

}  // namespace quillfeed::run
