#include "tenant/dpapi.h"

#include "platform/platform.h"

namespace quillfeed::dpapi {

std::vector<unsigned char> protect(const std::string& text) {
  try {
    return platform::seal(text, "Quillfeed");
  } catch (const platform::OsError& e) {
    throw platform::OsError("CryptProtectData failed: " + std::to_string(e.code()), e.code());
  }
}

std::string unprotect(const std::vector<unsigned char>& blob) {
  try {
    return platform::unseal(blob);
  } catch (const platform::OsError& e) {
    throw platform::OsError("CryptUnprotectData failed: " + std::to_string(e.code()) +
                                " -- this config was created on a different machine, or has "
                                "been altered. Re-run the setup wizard.",
                            e.code());
  }
}

}  // namespace quillfeed::dpapi
