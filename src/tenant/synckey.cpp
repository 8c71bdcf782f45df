/*
 * Turns a tenant's credentials into a pasted key and back, then uses the key to open a ready
 * database session. encode() writes the fields as ASCII-only JSON, base64url-encodes it and
 * appends a base-36 CRC-32 of that encoded text; decode() trims the key, checks the version and
 * checksum, then parses and checks each field. connect() builds libpq keyword parameters for the
 * pooler route and falls back to the direct route only when the pooler could not be reached. Each
 * opened session gets SESSION_SETTINGS before it is returned. connect_with_retry() repeats
 * connect() with jittered, doubling pauses.
 */
#include "tenant/synckey.h"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/random.h"
#include "platform/text.h"

namespace quillfeed::synckey {
namespace {

constexpr std::string_view WHITESPACE = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
constexpr auto MAX_PAUSE = std::chrono::seconds(120);

std::string_view trim(std::string_view s) { return text::trim(s, WHITESPACE); }

// Pasted keys may carry the Unicode spaces of mail and web pages too: the
// no-break space, the line and paragraph separators and the like.
constexpr std::string_view UNICODE_SPACES[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};

// Repeats until a pass changes nothing, because ASCII and Unicode spaces may be interleaved; for
// example, a no-break space followed by a newline needs one pass for each.
std::string_view trim_key(std::string_view s) {
  for (;;) {
    std::string_view before = s;
    s = trim(s);
    for (auto space : UNICODE_SPACES) {
      while (s.starts_with(space)) s.remove_prefix(space.size());
      while (s.ends_with(space)) s.remove_suffix(space.size());
    }
    if (s == before) return s;
  }
}

// The CRC-32 covers the base64url text of the key's middle part, not the decoded JSON, so a key
// can be checked before it is decoded at all.
std::string checksum(std::string_view body) {
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return b36(crc);
}

// Base64url is the standard alphabet with "-" and "_" for "+" and "/".
std::string base64url(const std::string& bytes) {
  // The "=" padding is stripped, so a key holds only letters, digits, "-" and "_" apart from its
  // two dots.
  std::string text = platform::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Decodes base64url after padding it with "="; throws std::invalid_argument.
std::string unbase64url(std::string text) {
  // A standard-alphabet "+" or "/" is refused with its 1-based position rather than being accepted
  // as the same data.
  auto bad = text.find_first_of("+/");
  if (bad != std::string::npos)
    throw std::invalid_argument("invalid base64url character '" + std::string(1, text[bad]) +
                                "' at position " + std::to_string(bad + 1));
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  auto bytes = platform::base64_decode(text);
  if (!bytes) throw std::invalid_argument("invalid base64url data");
  return *bytes;
}

// The first line of an error's text, trimmed and cut to `limit` code points.
std::string first_line(const std::string& text, size_t limit) {
  // The text is trimmed both before and after taking its first line, so leading blank lines and
  // trailing spaces do not leave an empty or ragged result.
  const auto line = trim(text::first_line(trim(text)));
  return line.empty() ? "no error text" : text::cut(line, limit);
}

// Recovers the message of a stored exception by rethrowing it; anything not derived from
// std::exception yields "", which first_line then reports as "no error text".
std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

pg::Parameters parameters(const Payload& payload, std::string host, std::string user,
                          std::chrono::seconds timeout) {
  // The password goes only in this keyword list and never in a connection string, which keeps it
  // out of libpq's error texts.
  pg::Parameters params{{"host", std::move(host)},
                        {"port", "5432"},
                        {"dbname", "postgres"},
                        {"user", std::move(user)},
                        {"password", payload.password},
                        {"connect_timeout", std::to_string(timeout.count())},
                        {"client_encoding", CLIENT_ENCODING},
                        {"channel_binding", "prefer"}};
  const std::string root = root_certificate(payload);
  // With no root certificate the session is still encrypted (require), but the server is not
  // verified; with one, verify-full checks both the chain and the host name.
  if (root.empty()) {
    params.emplace_back("sslmode", "require");
  } else {
    params.emplace_back("sslmode", "verify-full");
    params.emplace_back("sslrootcert", root);
  }
  for (const auto& [key, value] : KEEPALIVE) params.emplace_back(key, value);
  return params;
}

// A key's host goes to libpq as one host name or address; anything else (a
// list, a bracket, a query string) is refused before any connection.
void check_host(const std::string& host) {
  // The colon admits IPv6 literals, while commas (host lists), brackets, "/", "?" and "=" are all
  // refused; an empty host is refused too. The empty SQLSTATE marks an error raised here rather
  // than one from the server.
  const bool valid = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
  });
  if (!valid) throw pg::ParameterError("the database host \"" + host + "\" is not valid", "");
}

pg::Connection pinned(pg::Connection connection) {
  // All four settings go in one round trip; a failure throws a pg::Error, which connect()
  // classifies according to the route that was taken.
  connection.exec_script(SESSION_SETTINGS);
  return connection;
}

// `pause` spread over 0.5 to 1.5 times itself by u in [0, 1).
std::chrono::milliseconds jittered(std::chrono::milliseconds pause, double u) {
  // Example: a 15000 ms pause with u = 0.25 becomes 15000 × 0.75 = 11250 ms. Clamping keeps a draw
  // outside [0, 1] within 0.5 to 1.5 times the pause.
  u = std::clamp(u, 0.0, 1.0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(pause.count()) * (0.5 + u)));
}

}  // namespace

std::string direct_domain() {
  const char* value = std::getenv("QUILLFEED_DIRECT_DOMAIN");
  // An environment variable that is set but empty counts as unset.
  return value && *value ? value : QF_DEFAULT_DIRECT_DOMAIN;
}

std::string b36(std::uint64_t n) {
  static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The do-while emits "0" for n = 0. Example: 100 gives digit 100 % 36 = 28 ("s") and then 2
  // ("2"); reversed, that is "2s".
  do {
    out += DIGITS[n % 36];
    n /= 36;
  } while (n != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string encode(const std::string& slug, const std::string& name, const std::string& role,
                   const std::string& password, const std::string& ref, const std::string& host) {
  // nlohmann::json keeps object keys in a std::map, which orders them by their
  // bytes: for UTF-8 that is code-point order. ensure_ascii gives the \u escapes
  // in lower-case hex with surrogate pairs, and leaves "/" alone.
  nlohmann::json body = {{"slug", slug},         {"name", name}, {"role", role},
                         {"password", password}, {"ref", ref},   {"host", host}};
  std::string text;
  try {
    // Indent -1 gives compact output with no spaces or newlines; invalid UTF-8 in any field makes
    // dump() throw type_error, which is reported to the user as InvalidKey.
    text = body.dump(-1, ' ', true);
  } catch (const nlohmann::json::type_error&) {
    throw InvalidKey("key fields must be UTF-8 text");
  }
  std::string encoded = base64url(text);
  return std::string(VERSION) + "." + encoded + "." + checksum(encoded);
}

std::string encode(const Payload& p) {
  return encode(p.slug, p.name, p.role, p.password, p.ref, p.host);
}

Payload decode(std::string_view key) {
  std::vector<std::string_view> parts;
  std::string_view rest = trim_key(key);
  // The key is split at every dot, so "QF1.abc" gives two parts and an empty key gives one empty
  // part; either way the count check below rejects it.
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) throw InvalidKey("key should have three dot-separated parts");
  // The checksum is compared before decoding, so a mistyped character is reported as such rather
  // than as unreadable JSON.
  if (parts[0] != VERSION)
    throw InvalidKey("unsupported key version '" + std::string(parts[0]) + "'");
  if (checksum(parts[1]) != parts[2])
    throw InvalidKey("checksum does not match -- the key looks mistyped");

  nlohmann::json body;
  try {
    body = nlohmann::json::parse(unbase64url(std::string(parts[1])));
  } catch (const std::exception& e) {
    throw InvalidKey(std::string("payload is not readable: ") + e.what());
  }
  if (!body.is_object()) throw InvalidKey("payload is not readable: it is not a JSON object");

  // Every absent field is named at once, comma-separated, in FIELDS order. Extra fields in the
  // body are ignored.
  std::string missing;
  for (auto field : FIELDS) {
    if (body.contains(field)) continue;
    if (!missing.empty()) missing += ", ";
    missing += field;
  }
  if (!missing.empty()) throw InvalidKey("key is missing " + missing);

  auto text = [&](std::string_view field) {
    const auto& value = body[std::string(field)];
    if (!value.is_string()) throw InvalidKey("key field " + std::string(field) + " is not text");
    return value.get<std::string>();
  };
  // ssl_root_cert is not part of the key, so it keeps its empty default here.
  return Payload{text("slug"),     text("name"), text("role"),
                 text("password"), text("ref"),  text("host")};
}

std::string root_certificate(const Payload& payload) {
  const std::filesystem::path in_data_folder = platform::data_folder() / "root.crt";
  std::error_code error;
  // The error_code overload makes an unreadable data folder count as having no root.crt instead of
  // throwing.
  if (std::filesystem::is_regular_file(in_data_folder, error))
    return platform::path_to_utf8(in_data_folder);
  return payload.ssl_root_cert;
}

pg::Parameters pooler_parameters(const Payload& payload, std::chrono::seconds connect_timeout) {
  // The pooler learns the tenant from the user name "<role>.<ref>"; the direct route instead puts
  // ref in the host name and logs in as the bare role.
  return parameters(payload, payload.host, payload.role + "." + payload.ref, connect_timeout);
}

pg::Parameters direct_parameters(const Payload& payload, std::chrono::seconds connect_timeout) {
  return parameters(payload, "db." + payload.ref + "." + direct_domain(), payload.role,
                    connect_timeout);
}

pg::Connection connect(const Payload& payload, const LogFn& log,
                       std::chrono::seconds connect_timeout) {
  // Checked before either route is tried, so a malformed host throws ParameterError and the direct
  // endpoint is never tried.
  check_host(payload.host);
  std::optional<pg::Connection> opened;
  std::string unreached;
  try {
    // The catch order matters: RefusedLogin and ClientMissing both derive from ConnectionError, so
    // they must be caught first. Only a plain ConnectionError (pooler unreachable) falls through
    // to the direct route.
    opened.emplace(pg::Connection::open(pooler_parameters(payload, connect_timeout)));
  } catch (const pg::RefusedLogin& e) {
    throw pg::RefusedLogin("pooler: " + std::string(e.what()), e.sqlstate());
  } catch (const pg::ClientMissing&) {
    throw;
  } catch (const pg::ConnectionError& e) {
    unreached = e.what();
  }
  if (opened) {
    try {
      return pinned(std::move(*opened));
    } catch (const pg::Error& e) {
      // Logged in, then ended: a pooler whose queue timed out, or a server
      // that dropped the session. Either way it answered.
      throw pg::RefusedLogin("pooler: " + std::string(e.what()), e.sqlstate());
    }
  }
  // The log line cuts the reason to 80 code points, while the error text kept for the final
  // message allows 200.
  if (log)
    log("  pooler unavailable (" + first_line(unreached, 80) + ") - trying the direct endpoint");
  const std::string pooler_part = "pooler: " + first_line(unreached, 200) + "; direct: ";
  try {
    return pinned(pg::Connection::open(direct_parameters(payload, connect_timeout)));
  } catch (const pg::RefusedLogin& e) {
    throw pg::RefusedLogin(pooler_part + e.what(), e.sqlstate());
  } catch (const pg::ConnectionError& e) {
    throw pg::ConnectionError(pooler_part + e.what(), e.sqlstate());
  }
}

std::vector<std::chrono::milliseconds> retry_pauses(int attempts,
                                                    std::chrono::milliseconds first_wait,
                                                    const Uniform& uniform) {
  // An empty Uniform falls back to platform::random_unit.
  const Uniform draw = uniform ? uniform : Uniform(platform::random_unit);
  std::vector<std::chrono::milliseconds> pauses;
  auto pause = first_wait;
  // attempts - 1 pauses in all, none for attempts <= 1. Example: 4 attempts from 15 s give nominal
  // pauses of 15, 30 and 60 s before jitter; doubling stops at MAX_PAUSE (120 s).
  for (int i = 1; i < attempts; ++i) {
    pauses.push_back(jittered(pause, draw()));
    pause = std::min<std::chrono::milliseconds>(pause * 2, MAX_PAUSE);
  }
  return pauses;
}

pg::Connection connect_with_retry(const Payload& payload, const LogFn& log, int attempts,
                                  std::chrono::milliseconds first_wait, const Uniform& uniform) {
  // The pauses are drawn once, up front, and pause i - 1 follows failed attempt i.
  if (attempts < 1) throw std::invalid_argument("attempts must be at least 1");
  const auto pauses = retry_pauses(attempts, first_wait, uniform);
  std::exception_ptr last;
  for (int i = 1; i <= attempts; ++i) {
    try {
      // Each attempt uses connect()'s default 20-second connect timeout.
      return connect(payload, log);
    } catch (const pg::ClientMissing&) {
      throw;
    } catch (...) {
      last = std::current_exception();
    }
    if (log)
      log("  connect attempt " + std::to_string(i) + "/" + std::to_string(attempts) +
          " failed: " + first_line(message_of(last), 90));
    if (i < attempts) {
      const auto wait = pauses[static_cast<size_t>(i - 1)];
      if (log)
        log("  retrying in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
            "s (the network may still be coming up)");
      std::this_thread::sleep_for(wait);
    }
  }
  // Rethrowing the stored exception_ptr keeps the last failure's exact type, for example
  // RefusedLogin or ParameterError, for the caller.
  std::rethrow_exception(last);
}

}  // namespace quillfeed::synckey
