/*
 * Turns a typed install code into a Sync Key by posting it to an HTTPS exchange, and passes any
 * other text through trimmed. libcurl is bound into a table of function pointers and set up once
 * on first use, and every later curl call, the deleters included, goes through that table. One
 * Transfer per request is shared by the write and progress callbacks, which record why a transfer
 * stopped so that the failure can be worded for the user. Failures are reported as
 * synckey::InvalidKey.
 */
#include "tenant/claim.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

namespace quillfeed::claim {
namespace {

// No genuine answer comes near this; a larger one is refused, not buffered.
constexpr size_t MAX_RESPONSE_BYTES = 1 << 20;
constexpr long MAX_REDIRECTS = 5;

std::string setting(const char* env_name, const char* built_in) {
  const char* value = std::getenv(env_name);
  return value && *value ? value : built_in;
}

std::string trimmed_upper(std::string_view typed) {
  return text::upper(std::string(text::trim(typed)));
}

struct Transfer {
  std::string body;
  bool too_large = false;
  bool stalled = false;
  std::chrono::seconds timeout{};
  // Starts at -1 so the first progress call always counts as movement and starts the clock.
  curl_off_t seen = -1;  // bytes moved either way when last checked
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
};

// Returning fewer bytes than offered makes libcurl abort with a write error; too_large tells that
// case apart afterwards.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > MAX_RESPONSE_BYTES) {
    t->too_large = true;
    return 0;  // makes the transfer fail
  }
  t->body.append(data, n);
  return n;
}

// Ends the transfer when nothing has moved for the whole time-out, so every
// wait for the server is bounded, not only the connection.
int watch_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (downloaded + uploaded != t->seen) {
    t->seen = downloaded + uploaded;
    t->last_progress = now;
    return 0;
  }
  // With a 10-second time-out, a total unchanged for 10 seconds stops the transfer; a non-zero
  // return makes libcurl abort it.
  if (now - t->last_progress < t->timeout) return 0;
  t->stalled = true;
  return 1;
}

// The libcurl functions used here, each named without its "curl_" (some of
// the full names are also type-checking macros).
#define QF_LIBCURL_FUNCTIONS(F) \
  F(easy_cleanup)               \
  F(easy_getinfo)               \
  F(easy_init)                  \
  F(easy_perform)               \
  F(easy_setopt)                \
  F(easy_strerror)              \
  F(global_init)                \
  F(slist_append)               \
  F(slist_free_all)

struct Libcurl {
// Each member takes the exact type of the real function, so calls through the table are
// type-checked like direct calls.
#define QF_MEMBER(name) decltype(&::curl_##name) name;
  QF_LIBCURL_FUNCTIONS(QF_MEMBER)
#undef QF_MEMBER
  bool initialised = false;
};

Libcurl load_libcurl() {
  Libcurl api;
#ifdef _WIN32
  // Windows links libcurl, delay-loaded: its DLL loads on the first call.
#define QF_BIND(name) api.name = &::curl_##name;
#else
  const platform::SharedLibrary library("libcurl.so.4");
#define QF_BIND(name) \
  api.name = reinterpret_cast<decltype(&::curl_##name)>(library.function("curl_" #name));
#endif
  QF_LIBCURL_FUNCTIONS(QF_BIND)
#undef QF_BIND
  // Once, before any thread uses libcurl: the global set-up is not safe to
  // run beside other threads.
  api.initialised = api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return api;
}

// libcurl, loaded and set up by the first exchange. Throws OsError naming the
// library when it cannot be loaded; the next call tries again.
const Libcurl& libcurl() {
  // A function-local static is initialised at most once and blocks other threads meanwhile, which
  // keeps global_init from running beside them.
  static const Libcurl api = load_libcurl();
  return api;
}

struct EasyCleanup {
  void operator()(CURL* curl) const { libcurl().easy_cleanup(curl); }
};
struct SlistFreeAll {
  void operator()(curl_slist* list) const { libcurl().slist_free_all(list); }
};
using Curl = std::unique_ptr<CURL, EasyCleanup>;
using Headers = std::unique_ptr<curl_slist, SlistFreeAll>;

// False for false, 0, null, and an empty string, array or object; true for anything else.
bool truthy(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

[[noreturn]] void unreachable(const std::string& why) {
  throw synckey::InvalidKey("could not reach the server to check that code: " + why);
}

// The exchange's address and the public API key sent with it: the build's
// defaults, overridden by QUILLFEED_CLAIM_URL and QUILLFEED_CLAIM_ANON.
std::string claim_url() { return setting("QUILLFEED_CLAIM_URL", QF_DEFAULT_CLAIM_URL); }
std::string claim_anon() { return setting("QUILLFEED_CLAIM_ANON", QF_DEFAULT_CLAIM_ANON); }

}  // namespace

bool looks_like_claim(std::string_view text) {
  // The pattern is compiled once; the text is trimmed and upper-cased, then must match in full.
  static const std::regex pattern(CLAIM_RE);
  return std::regex_match(trimmed_upper(text), pattern);
}

std::string redeem_claim(std::string_view code, std::chrono::seconds timeout) {
  const std::string url = claim_url();
  if (url.empty())
    throw synckey::InvalidKey(
        "install codes cannot be checked by this installation (no exchange address is set); "
        "paste the full Sync Key instead");
  const std::string anon = claim_anon();
  // Serialising through the JSON library escapes the code; the request then takes everything after
  // the first colon, the one after the key, so "ab-1" becomes {"p_code": "AB-1"}.
  const std::string body = nlohmann::json({{"p_code", trimmed_upper(code)}}).dump();
  // The exchange expects ": " between key and value, as a standard serialiser writes it.
  const std::string request = "{\"p_code\": " + body.substr(body.find(':') + 1);

  const Libcurl* api = nullptr;
  try {
    api = &libcurl();
  } catch (const platform::OsError& e) {
    unreachable("the HTTPS client could not start (" + std::string(e.what()) + ")");
  }
  // A failed global set-up leaves no handle and is reported like a failed easy_init.
  Curl curl(api->initialised ? api->easy_init() : nullptr);
  if (!curl) unreachable("the HTTPS client could not start");
  Headers headers;
  for (const std::string& h : {"apikey: " + anon, "Authorization: Bearer " + anon,
                               std::string("Content-Type: application/json")}) {
    // On failure the old list is untouched and still owned by headers, so the throw frees it; on
    // success the old head is part of grown, so it is released before headers takes grown.
    curl_slist* grown = api->slist_append(headers.get(), h.c_str());
    if (!grown) unreachable("out of memory");
    headers.release();
    headers.reset(grown);
  }
  Transfer response;
  response.timeout = timeout;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  api->easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only HTTPS is allowed, both for the first request and for any redirect.
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // Keeps the request a POST with its body when a redirect answers 301, 302 or 303.
  api->easy_setopt(c, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
  api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api->easy_setopt(c, CURLOPT_POSTFIELDS, request.c_str());
  api->easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("QUILLFEED_CA_BUNDLE"); ca && *ca)
    api->easy_setopt(c, CURLOPT_CAINFO, ca);
  // The same seconds bound connecting here and each stall in watch_progress.
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_progress);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, &response);
  // Keeps libcurl from using signals, which its time-outs would otherwise rely on in a
  // multi-threaded program.
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &response);
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = api->easy_perform(c);
  if (rc != CURLE_OK) {
    // The callbacks' flags are checked first, as both aborts reach here only as generic libcurl
    // errors.
    if (response.too_large) unreachable("the answer was too large");
    if (response.stalled)
      unreachable("no answer within " + std::to_string(timeout.count()) + " seconds");
    unreachable(*error ? error : api->easy_strerror(rc));
  }
  long status = 0;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  nlohmann::json result;
  try {
    // An empty body parses as an empty object; a parse error matters only on a 2xx status,
    // otherwise the status message below is shown.
    result = nlohmann::json::parse(response.body.empty() ? "{}" : response.body);
  } catch (const nlohmann::json::exception& e) {
    if (status >= 200 && status <= 299) unreachable(e.what());
  }
  if (status < 200 || status > 299)
    throw synckey::InvalidKey("could not check that code (server said " + std::to_string(status) +
                              "). Check the internet connection and try again.");
  // A 2xx answer is refused unless it is a non-empty object with a truthy ok; a non-empty string
  // error is shown as sent, any other truthy error as its JSON text, such as {"code":7}.
  if (!result.is_object() || result.empty() || !truthy(result.value("ok", nlohmann::json()))) {
    const auto error_text = result.is_object() ? result.value("error", nlohmann::json()) : nullptr;
    if (error_text.is_string() && !error_text.get<std::string>().empty())
      throw synckey::InvalidKey(error_text.get<std::string>());
    if (!error_text.is_null() && !error_text.is_string() && truthy(error_text))
      throw synckey::InvalidKey(error_text.dump());
    throw synckey::InvalidKey("that code was not accepted");
  }
  const auto key = result.value("key", nlohmann::json());
  // An accepted code must also carry a non-empty string key.
  if (!key.is_string() || key.get<std::string>().empty())
    throw synckey::InvalidKey(
        "the server accepted that code but sent no Sync Key; ask for a new code");
  return key.get<std::string>();
}

std::string resolve(std::string_view text) {
  std::string typed(text::trim(text));
  // The trimmed text is what is redeemed or returned; redeem_claim runs with its default time-out.
  return looks_like_claim(typed) ? redeem_claim(typed) : typed;
}

}  // namespace quillfeed::claim
