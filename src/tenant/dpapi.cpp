/*
 * Wraps platform::seal and platform::unseal so each failure names the Windows call in its message
 * and keeps the original error code.
 */
#include "tenant/dpapi.h"

#include "platform/platform.h"

namespace quillfeed::dpapi {

std::vector<unsigned char> protect(const std::string& text) {
  try {
    return platform::seal(text, "Quillfeed");
  } catch (const platform::OsError& e) {
    throw platform::OsError("CryptProtectData failed: " + std::string(e.what()), e.code());
  }
}

std::string unprotect(const std::vector<unsigned char>& blob) {
  try {
    return platform::unseal(blob);
  } catch (const platform::SealedElsewhere& e) {
    throw platform::SealedElsewhere("CryptUnprotectData failed: " + std::string(e.what()) +
                                        " -- this config was created on a different machine, "
                                        "or has been altered. Re-run the setup wizard.",
                                    e.code());
  } catch (const platform::OsError& e) {
    throw platform::OsError("CryptUnprotectData failed: " + std::string(e.what()), e.code());
  }
}

}  // namespace quillfeed::dpapi
