// The password sealed for this machine: whatever runs on this PC can open it,
// a copy taken elsewhere cannot.
#pragma once

#include <string>
#include <vector>

namespace quillfeed::platform {

// Throws OsError "CryptProtectData failed: <cause>".
std::vector<unsigned char> protect(const std::string& text);

// Throws OsError "CryptUnprotectData failed: <cause>", followed by
// " -- this config was created on a different machine, ..." only for a blob
// that was altered or sealed on another machine (SealedElsewhere).
std::string unprotect(const std::vector<unsigned char>& blob);

}  // namespace quillfeed::platform
