// The Sync Key: the one pasted credential that names a tenant and carries its
// login, and the connection to that tenant's database that it opens.
//
// Key text: "QF1" "." base64url(JSON body, unpadded) "." base36(crc32(body)).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log_fn.h"
#include "tenant/pg.h"

namespace quillfeed::synckey {

inline constexpr std::string_view VERSION = "QF1";

// The payload's fields in their canonical order.
inline constexpr std::array<std::string_view, 6> FIELDS = {"slug",     "name", "role",
                                                           "password", "ref",  "host"};

struct Payload {
  std::string slug, name, role, password, ref, host;
  // Not part of the key: the root certificate the configuration names
  // (ssl_root_cert), used when the data folder holds no root.crt.
  std::string ssl_root_cert = {};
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

// Set on every session right after the login, as statements: a pooler passes
// those on to the server session it hands out, where a startup "options"
// parameter is refused or dropped by it. The server ends any statement running
// longer than 15 minutes and any session left idle inside a transaction as
// long. Also pinned, whatever PGCLIENTENCODING, PGDATESTYLE or PGTZ say: text
// crosses as UTF-8 and times come back in ISO form and in UTC.
inline constexpr const char* CLIENT_ENCODING = "UTF8";
inline constexpr const char* SESSION_SETTINGS =
    "set statement_timeout = 900000; set idle_in_transaction_session_timeout = 900000; "
    "set DateStyle = ISO; set TimeZone = 'UTC'";

inline constexpr std::array<std::pair<const char*, const char*>, 4> KEEPALIVE = {{
    {"keepalives", "1"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
}};

// The domain of the direct database hosts: the build's default, or the
// environment variable QUILLFEED_DIRECT_DOMAIN when set and not empty. Read
// at each call, so that a program or a test may set the environment first.
std::string direct_domain();

// The root certificate that verifies the server: root.crt in the data folder
// when present, else the payload's ssl_root_cert; "" when there is neither.
std::string root_certificate(const Payload& payload);

// The keyword parameters of each route, with TLS always: verify-full against
// root_certificate() when there is one, otherwise encrypted but unverified
// (require).
pg::Parameters pooler_parameters(const Payload& payload,
                                 std::chrono::seconds connect_timeout = std::chrono::seconds(20));
pg::Parameters direct_parameters(const Payload& payload,
                                 std::chrono::seconds connect_timeout = std::chrono::seconds(20));

// Opens a connection through the pooler, or through the direct endpoint when
// the pooler could not be reached (no such host, refused, timed out, TLS
// failed), and sets SESSION_SETTINGS. A pooler that answered and refused (too
// many clients, a queue time-out, its own login to the server failing, a
// rejected password) is not passed by: the direct endpoint would only add load
// to the server behind it. Throws pg::ParameterError for a host that is no host
// name or address (without trying the direct endpoint); pg::RefusedLogin
// "pooler: <reason>" when the pooler refused; pg::ConnectionError "pooler:
// <reason>; direct: <reason>" when neither route worked; pg::ClientMissing
// unchanged when libpq cannot be loaded.
pg::Connection connect(const Payload& payload, const LogFn& log = {},
                       std::chrono::seconds connect_timeout = std::chrono::seconds(20));

// A number drawn uniformly from [0, 1).
using Uniform = std::function<double()>;

// The attempts - 1 pauses of connect_with_retry: doubling from first_wait, at
// most 120 s, each spread over 0.5 to 1.5 times itself by a draw of `uniform`
// (default: platform::random_unit), so that agents that failed together come
// back apart.
std::vector<std::chrono::milliseconds> retry_pauses(int attempts,
                                                    std::chrono::milliseconds first_wait,
                                                    const Uniform& uniform = {});

// connect(), up to `attempts` times with the pauses of retry_pauses between
// them. Raises the last attempt's error unchanged; a pg::ClientMissing at
// once, as no pause brings the library back.
pg::Connection connect_with_retry(const Payload& payload, const LogFn& log = {}, int attempts = 4,
                                  std::chrono::milliseconds first_wait = std::chrono::seconds(15),
                                  const Uniform& uniform = {});

}  // namespace quillfeed::synckey
