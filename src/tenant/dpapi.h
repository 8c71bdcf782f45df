// The password sealed for this machine: whatever runs on this PC can open it,
// a copy taken elsewhere cannot.
#pragma once

#include <string>
#include <vector>

namespace quillfeed::dpapi {

// Throws platform::OsError "CryptProtectData failed: <cause>".
std::vector<unsigned char> protect(const std::string& text);

// Throws platform::OsError "CryptUnprotectData failed: <cause>", followed by
// " -- this config was created on a different machine, ..." only for a blob
// that was altered or sealed on another machine (platform::SealedElsewhere).
std::string unprotect(const std::vector<unsigned char>& blob);

}  // namespace quillfeed::dpapi
