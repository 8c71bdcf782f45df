// The Sync Key text format: exact bytes, round trips and every refusal.
#include "tenant/synckey.h"

#include <gtest/gtest.h>

namespace quillfeed::synckey {
namespace {

// Built independently of this code base (a JSON writer with sorted keys and
// ASCII-only output, base64url, zlib's CRC-32) for the payload below.
const Payload GOLDEN_PAYLOAD{"acme", "Caf\u00e9 \"Zo\u00eb\" \\ \U0001F600 a/b\t\n\r\b\f\x01\x7f",
                             "r",    "p@ss w/rd%:\u00e9",
                             "abc",  "aws-0.pooler.example.com"};
// Three dot-separated parts: the version "QF1", the base64url body, and a checksum written in
// base36 digits as b36 writes them.
const char* GOLDEN_KEY =
    "QF1.eyJob3N0IjoiYXdzLTAucG9vbGVyLmV4YW1wbGUuY29tIiwibmFtZSI6IkNhZlx1MDBlOSBcIlpvXHUwMGViXCIgXF"
    "wgXHVkODNkXHVkZTAwIGEvYlx0XG5cclxiXGZcdTAwMDFcdTAwN2YiLCJwYXNzd29yZCI6InBAc3Mgdy9yZCU6XHUwMGU5"
    "IiwicmVmIjoiYWJjIiwicm9sZSI6InIiLCJzbHVnIjoiYWNtZSJ9.12rxr6y";

TEST(SyncKey, EncodeWritesTheCanonicalText) {
  EXPECT_EQ(encode(GOLDEN_PAYLOAD), GOLDEN_KEY);
  // The field-by-field overload must give the same text as the Payload overload.
  EXPECT_EQ(encode(GOLDEN_PAYLOAD.slug, GOLDEN_PAYLOAD.name, GOLDEN_PAYLOAD.role,
                   GOLDEN_PAYLOAD.password, GOLDEN_PAYLOAD.ref, GOLDEN_PAYLOAD.host),
            GOLDEN_KEY);
}

TEST(SyncKey, DecodeReturnsTheSixValues) {
  EXPECT_EQ(decode(GOLDEN_KEY), GOLDEN_PAYLOAD);
  // ASCII whitespace around the key is trimmed before decoding.
  EXPECT_EQ(decode(std::string(" \r\n\t") + GOLDEN_KEY + "\n  "), GOLDEN_PAYLOAD);
  // Unicode spaces are trimmed too, here a no-break space and a line separator, as text pasted
  // from documents can carry.
  EXPECT_EQ(decode(std::string("\u00a0 ") + GOLDEN_KEY + "\u2028\u00a0\n"), GOLDEN_PAYLOAD);
}

TEST(SyncKey, RoundTripsAnyText) {
  const Payload cases[] = {
      {"", "", "", "", "", ""},
      {"ZUVO", "Z\u00fcrich \u65e5\u672c \u20ac", "role_x", "'\"`$\\", "ref", "host"},
      {"s", "emoji \U0001F9FE\U0001F4B0", "r", "pass word/with:all@the%chars", "x", "h"},
  };
  for (const auto& p : cases) {
    const std::string key = encode(p);
    // encode is deterministic: the same payload always gives the same text, including empty fields
    // and non-BMP characters.
    EXPECT_EQ(key, encode(p));
    EXPECT_EQ(decode(key), p) << key;
  }
}

TEST(SyncKey, ExtraMembersAreDropped) {
  // {"extra":"e","host":"h","name":"n","password":"p","ref":"x","role":"r","slug":"s","zzz":[1]}
  const Payload p = decode(
      "QF1.eyJleHRyYSI6ImUiLCJob3N0IjoiaCIsIm5hbWUiOiJuIiwicGFzc3dvcmQiOiJwIiwicmVmIjoieCIsInJvbGUi"
      "OiJyIiwic2x1ZyI6InMiLCJ6enoiOlsxXX0.1yoognq");
  // Unknown members such as "extra" and "zzz" are ignored rather than refused.
  EXPECT_EQ(p, (Payload{"s", "n", "r", "p", "x", "h"}));
}

TEST(SyncKey, Base36) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {35, "z"}, {36, "10"}, {1295, "zz"}, {0xFFFFFFFFu, "1z141z3"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(b36(n), text);
}

// Returns the InvalidKey message, or "(accepted)" so that an accepted key shows up as a text
// mismatch. Any other exception escapes and fails the test.
std::string refusal(const std::string& key) {
  try {
    decode(key);
  } catch (const InvalidKey& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(SyncKey, RefusalsSayWhatIsWrong) {
  const std::string good = GOLDEN_KEY;
  // The body lies between "QF1." and the last dot.
  const std::string body = good.substr(4, good.rfind('.') - 4);
  // The refusals come in checking order: part count, version, checksum, object shape, missing
  // fields, field types. Version and checksum are compared case-sensitively. A space inside the
  // body is not trimmed, and a cut body fails the checksum. Missing fields are listed in the fixed
  // order slug, name, role, password, ref, host.
  const std::pair<std::string, std::string> cases[] = {
      {"", "key should have three dot-separated parts"},
      {"QF1.abc", "key should have three dot-separated parts"},
      {good + ".", "key should have three dot-separated parts"},
      {".abc.eqtepu", "unsupported key version ''"},
      {"qf1.abc.eqtepu", "unsupported key version 'qf1'"},
      {"QF2" + good.substr(3), "unsupported key version 'QF2'"},
      {"QF1.abc.EQTEPU", "checksum does not match -- the key looks mistyped"},
      {"QF1." + body.substr(0, 20) + " " + body.substr(20) + ".12rxr6y",
       "checksum does not match -- the key looks mistyped"},
      {"QF1." + body.substr(0, body.size() - 3) + ".12rxr6y",
       "checksum does not match -- the key looks mistyped"},
      // {"name":"n","ref":"x","role":"r","slug":"s"}
      {"QF1.eyJuYW1lIjoibiIsInJlZiI6IngiLCJyb2xlIjoiciIsInNsdWciOiJzIn0.r7p93i",
       "key is missing password, host"},
      // {}
      {"QF1.e30.rq88xx", "key is missing slug, name, role, password, ref, host"},
      // [1,2]
      {"QF1.WzEsMl0.1ctb6tb", "payload is not readable: it is not a JSON object"},
      // a number where the password belongs
      {"QF1.eyJob3N0IjoiaCIsIm5hbWUiOiJuIiwicGFzc3dvcmQiOjUsInJlZiI6IngiLCJyb2xlIjoiciIsInNsdWciOi"
       "JzIn0.1ktazbg",
       "key field password is not text"},
  };
  for (const auto& [key, message] : cases) EXPECT_EQ(refusal(key), message) << key;
}

TEST(SyncKey, UnreadableBodiesCarryTheParserText) {
  // "abc" has the checksum eqtepu, and no bytes have the checksum 0: both pass
  // the checksum and fail only when the body is read. "+" is standard Base64,
  // not base64url.
  for (const char* key : {"QF1.abc.eqtepu", "QF1..0", "QF1.a.1skjwar", "QF1.e30+.xetzrr"}) {
    const std::string message = refusal(key);
    EXPECT_TRUE(message.starts_with("payload is not readable: ")) << key << ": " << message;
    EXPECT_GT(message.size(), std::string("payload is not readable: ").size());
  }
}

TEST(SyncKey, InvalidKeyIsAnInvalidArgument) {
  // InvalidKey is caught as std::invalid_argument.
  EXPECT_THROW(decode("nonsense"), std::invalid_argument);
}

}  // namespace
}  // namespace quillfeed::synckey
