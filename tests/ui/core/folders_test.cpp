// The guess of where the SoftTrade company folder is.
#include "ui/core/folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "scoped_env.h"
#include "testsupport.h"

namespace quillfeed::folders {
namespace {

namespace fs = std::filesystem;
using quillfeed::testing::ScopedEnv;
using quillfeed::testing::TempDir;

// Each base is tried in order for SoftTrade/ZUVO/001 and then ZUVO/001, and only a folder holding
// AcMast.mdb counts. Base c holds both and yields the SoftTrade one, while b, coming earlier in
// the list, beats c. A missing base is skipped.
TEST(FindFolder, FirstBaseHoldingTheMasterFile) {
  TempDir root;
  auto make = [&](const fs::path& folder, bool with_file) {
    fs::create_directories(root.path() / folder);
    if (with_file) std::ofstream(root.path() / folder / "AcMast.mdb") << "x";
  };
  make("a/SoftTrade/ZUVO/001", false);  // no AcMast.mdb: not a company folder
  make("b/ZUVO/001", true);
  make("c/SoftTrade/ZUVO/001", true);
  make("c/ZUVO/001", true);
  EXPECT_EQ(find_folder({root / "a", root / "b", root / "c"}), root.path() / "b/ZUVO/001");
  EXPECT_EQ(find_folder({root / "c", root / "b"}), root.path() / "c/SoftTrade/ZUVO/001");
  EXPECT_EQ(find_folder({root / "a", root / "missing"}), std::nullopt);
}

// With no arguments the preset folder from PRESET_FOLDER_VAR counts only if it holds the master
// file itself. Otherwise the search goes on under HOME and then HOME/Documents.
TEST(FindFolder, PresetFolderFirstThenHomeAndDocuments) {
  TempDir home;
  TempDir preset;
  const auto company = [](const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "AcMast.mdb") << "x";
    return folder;
  };
  ScopedEnv home_env("HOME", home.path().string());
  {
    ScopedEnv preset_env(PRESET_FOLDER_VAR, preset.path().string());
    EXPECT_EQ(find_folder(), std::nullopt);  // the preset holds no master file
    const auto documents = company(home / "Documents" / "SoftTrade" / "ZUVO" / "001");
    EXPECT_EQ(find_folder(), documents);
    company(preset.path());
    EXPECT_EQ(find_folder(), preset.path());
  }
  // With the preset gone, the Documents folder is found again.
  EXPECT_EQ(find_folder(), home / "Documents" / "SoftTrade" / "ZUVO" / "001");
  const auto in_home = company(home / "ZUVO" / "001");
  // Now both exist, and the folder under HOME wins over the one under Documents.
  EXPECT_EQ(find_folder(), in_home);
}

}  // namespace
}  // namespace quillfeed::folders
