/*
 * Wraps seal and unseal so that their errors name the Windows call they stand for and keep the
 * original error code; protect seals under the name "Quillfeed", and SealedElsewhere is caught
 * first, so it is rethrown as SealedElsewhere with advice to re-run the setup wizard.
 */
#include "platform/dpapi.h"

#include "platform/platform.h"

namespace quillfeed::platform {

std::vector<unsigned char> protect(const std::string& text) {
  try {
    return seal(text, "Quillfeed");
  } catch (const OsError& e) {
    throw OsError("CryptProtectData failed: " + std::string(e.what()), e.code());
  }
}

std::string unprotect(const std::vector<unsigned char>& blob) {
  try {
    return unseal(blob);
  } catch (const SealedElsewhere& e) {
    throw SealedElsewhere("CryptUnprotectData failed: " + std::string(e.what()) +
                              " -- this config was created on a different machine, "
                              "or has been altered. Re-run the setup wizard.",
                          e.code());
  } catch (const OsError& e) {
    throw OsError("CryptUnprotectData failed: " + std::string(e.what()), e.code());
  }
}

}  // namespace quillfeed::platform
