// The Sync Key: the one pasted credential that names a tenant and carries its
// login, and the connection to that tenant's database that it opens.
//
// Key text: "QF1" "." base64url(JSON body, unpadded) "." base36(crc32(body)).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log_fn.h"
#include "tenant/pg.h"

namespace quillfeed::synckey {

inline constexpr std::string_view VERSION = "QF1";

// The payload's fields in their canonical order.
inline constexpr std::array<std::string_view, 6> FIELDS = {"slug",     "name", "role",
                                                           "password", "ref",  "host"};

struct Payload {
  std::string slug, name, role, password, ref, host;
  bool operator==(const Payload&) const = default;
};

// Anything wrong with a key or an install code. The message is written for the
// user and shown unchanged.
class InvalidKey : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::string encode(const std::string& slug, const std::string& name, const std::string& role,
                   const std::string& password, const std::string& ref, const std::string& host);
std::string encode(const Payload& payload);

// Parses and verifies a key; surrounding whitespace is ignored. Throws InvalidKey.
Payload decode(std::string_view key);

// A number in lower-case base 36, most significant digit first.
std::string b36(std::uint64_t n);

// ---- Connection to the tenant database ---------------------------------------

inline constexpr const char* PG_OPTIONS =
    "-c statement_timeout=900000 -c idle_in_transaction_session_timeout=900000";

inline constexpr std::array<std::pair<const char*, const char*>, 4> KEEPALIVE = {{
    {"keepalives", "1"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
}};

// The domain of the direct database hosts: the build's default, or the
// environment variable QUILLFEED_DIRECT_DOMAIN when set and not empty. Worked
// out once, at start-up.
extern const std::string DIRECT_DOMAIN;

// The pooler route (user "<role>.<ref>") and the direct route (user "<role>"
// at db.<ref>.<DIRECT_DOMAIN>).
std::string connection_uri(const Payload& payload);
std::string direct_uri(const Payload& payload);

// Opens a connection through the pooler, or through the direct endpoint when
// the pooler cannot be used. Throws pg::ConnectionError with the direct
// endpoint's error when both fail.
pg::Connection connect(const Payload& payload, const LogFn& log = {},
                       std::chrono::seconds connect_timeout = std::chrono::seconds(20));

// connect(), up to `attempts` times with pauses doubling from first_wait (at
// most 120 s). Raises the last attempt's error unchanged.
pg::Connection connect_with_retry(const Payload& payload, const LogFn& log = {}, int attempts = 4,
                                  std::chrono::milliseconds first_wait = std::chrono::seconds(15));

}  // namespace quillfeed::synckey
