// Sealing the password for this machine.
#include "platform/dpapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/platform.h"
#include "testsupport.h"

namespace quillfeed::platform {
namespace {

using quillfeed::testing::TempDir;

// Each test gets its own temporary folder for the machine-id file, and TearDown clears the
// variable that points at it so no later test in the process seals against a file that is gone.
class Dpapi : public ::testing::Test {
 protected:
  // The id is written with a trailing newline, so a case passing "\n" leaves a file of blank lines
  // only, which the last test expects to be reported as empty.
  void use_machine(const std::string& id) {
    std::ofstream(dir_ / "machine-id") << id << "\n";
    ::setenv("QUILLFEED_MACHINE_ID_FILE", (dir_ / "machine-id").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUILLFEED_MACHINE_ID_FILE"); }

  // Returns the refusal's message, or "(opened)" when unprotect succeeds, so an unexpected success
  // shows up as a readable mismatch rather than a missing exception.
  std::string refusal(const std::vector<unsigned char>& blob) {
    try {
      unprotect(blob);
    } catch (const platform::OsError& e) {
      return e.what();
    }
    return "(opened)";
  }

  TempDir dir_;
};

// This suffix follows every refusal that could mean an altered or foreign blob; a missing machine
// key gets the bare cause instead.
const std::string ELSEWHERE =
    " -- this config was created on a different machine, or has been altered. Re-run the setup "
    "wizard.";
const std::string REFUSED =
    "CryptUnprotectData failed: the sealed data does not open with this machine's key" + ELSEWHERE;

TEST_F(Dpapi, RoundTrip) {
  use_machine("11111111111111111111111111111111");
  for (const std::string text : {"", "secret", "p\u00e4ss w\u00f6rd \U0001F511 @/%:"}) {
    const auto blob = protect(text);
    if (!text.empty()) {
      // The empty text is skipped because find of an empty string matches at position 0.
      EXPECT_EQ(std::string(blob.begin(), blob.end()).find(text), std::string::npos);
    }
    EXPECT_EQ(unprotect(blob), text);
  }
  // Two seals of the same text differ, so sealing carries fresh randomness each call.
  EXPECT_NE(protect("same"), protect("same"));
}

TEST_F(Dpapi, AlteredOrForeignBlobsAreRefused) {
  use_machine("11111111111111111111111111111111");
  const auto blob = protect("secret");
  // One bit is flipped at the first, middle and last byte in turn; each must give the same
  // refusal, so no part of the blob goes unchecked.
  for (size_t i : {size_t{0}, blob.size() / 2, blob.size() - 1}) {
    auto altered = blob;
    altered[i] ^= 0x01;
    EXPECT_EQ(refusal(altered), REFUSED) << i;
  }
  // A blob cut to five bytes is refused for its length before any key is tried, and the length is
  // named.
  EXPECT_EQ(refusal({blob.begin(), blob.begin() + 5}),
            "CryptUnprotectData failed: the sealed data is too short (5 bytes)" + ELSEWHERE);
  // Changing the machine id alone makes the untouched blob fail exactly as an altered one does.
  use_machine("22222222222222222222222222222222");
  EXPECT_EQ(refusal(blob), REFUSED);
}

// A machine whose own key cannot be had is not "a different machine": the
// system's cause is given instead, for sealing and unsealing alike.
TEST_F(Dpapi, AMissingMachineKeyIsNamedAsItIs) {
  use_machine("11111111111111111111111111111111");
  const auto blob = protect("secret");
  struct Case {
    std::string machine_id;  // "" for none at all
    std::string cause;
  };
  const auto file = (dir_ / "machine-id").string();
  const Case cases[] = {
      {"",
       "cannot read the machine id " + (dir_ / "none").string() + ": No such file or directory"},
      {"\n", "the machine id " + file + " is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    // An empty id stands for no file at all: the variable is pointed at a path in the folder that
    // is never created.
    if (c.machine_id.empty())
      ::setenv("QUILLFEED_MACHINE_ID_FILE", (dir_ / "none").c_str(), 1);
    else
      use_machine(c.machine_id);
    EXPECT_EQ(refusal(blob), "CryptUnprotectData failed: " + c.cause);
    try {
      protect("secret");
      ADD_FAILURE() << "sealed without a machine key";
    } catch (const platform::OsError& e) {
      EXPECT_EQ(std::string(e.what()), "CryptProtectData failed: " + c.cause);
    }
  }
}

}  // namespace
}  // namespace quillfeed::platform
