#include "tenant/claim.h"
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
  curl_off_t seen = -1;  // bytes moved either way when last checked
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
};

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
  if (now - t->last_progress < t->timeout) return 0;
  t->stalled = true;
  return 1;
}

using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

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
  const std::string body = nlohmann::json({{"p_code", trimmed_upper(code)}}).dump();
  // The exchange expects ": " between key and value, as a standard serialiser writes it.
  const std::string request = "{\"p_code\": " + body.substr(body.find(':') + 1);

  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  Curl curl(initialised ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (!curl) unreachable("the HTTPS client could not start");
  Headers headers(nullptr, curl_slist_free_all);
  for (const std::string& h : {"apikey: " + anon, "Authorization: Bearer " + anon,
                               std::string("Content-Type: application/json")}) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (!grown) unreachable("out of memory");
    headers.release();
    headers.reset(grown);
  }
  Transfer response;
  response.timeout = timeout;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("QUILLFEED_CA_BUNDLE"); ca && *ca)
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &response);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (response.too_large) unreachable("the answer was too large");
    if (response.stalled)
      unreachable("no answer within " + std::to_string(timeout.count()) + " seconds");
    unreachable(*error ? error : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  nlohmann::json result;
  try {
    result = nlohmann::json::parse(response.body.empty() ? "{}" : response.body);
  } catch (const nlohmann::json::exception& e) {
    if (status >= 200 && status <= 299) unreachable(e.what());
  }
  if (status < 200 || status > 299)
    throw synckey::InvalidKey("could not check that code (server said " + std::to_string(status) +
                              "). Check the internet connection and try again.");
  if (!result.is_object() || result.empty() || !truthy(result.value("ok", nlohmann::json()))) {
    const auto error_text = result.is_object() ? result.value("error", nlohmann::json()) : nullptr;
    if (error_text.is_string() && !error_text.get<std::string>().empty())
      throw synckey::InvalidKey(error_text.get<std::string>());
    if (!error_text.is_null() && !error_text.is_string() && truthy(error_text))
      throw synckey::InvalidKey(error_text.dump());
    throw synckey::InvalidKey("that code was not accepted");
  }
  const auto key = result.value("key", nlohmann::json());
  if (!key.is_string() || key.get<std::string>().empty())
    throw synckey::InvalidKey(
        "the server accepted that code but sent no Sync Key; ask for a new code");
  return key.get<std::string>();
}

std::string resolve(std::string_view text) {
  std::string typed(text::trim(text));
  return looks_like_claim(typed) ? redeem_claim(typed) : typed;
}

}  // namespace quillfeed::claim
