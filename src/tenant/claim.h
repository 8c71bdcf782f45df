// Install codes: six characters, read out over the telephone, traded once over
// HTTPS for the tenant's Sync Key.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tenant/synckey.h"

namespace quillfeed::claim {

// Six characters of an alphabet without the look-alikes I, O, S, 0 and 1.
inline constexpr const char* CLAIM_RE = "^[ABCDEFGHJKLMNPQRTUVWXYZ23456789]{6}$";

// True when the text, trimmed and upper-cased, has the form of an install code.
bool looks_like_claim(std::string_view text);

// Trades an install code for the Sync Key text. Every failure is a
// synckey::InvalidKey whose message is written for the user. The server's
// certificate is always verified; QUILLFEED_CA_BUNDLE names an extra authority
// file to trust.
std::string redeem_claim(std::string_view code,
                         std::chrono::seconds timeout = std::chrono::seconds(30));

// What the user typed, as Sync Key text: redeemed when it is an install code,
// otherwise trimmed. The result is not decoded here.
std::string resolve(std::string_view text);

}  // namespace quillfeed::claim
