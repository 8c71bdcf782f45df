// Opening the tenant connection against the test server: the pooler login
// "<role>.<ref>", the direct endpoint db.<ref>.<direct_domain()>, and retries.
#include <gtest/gtest.h>

#include <regex>

#include "tenant/synckey.h"
#include "testsupport.h"

namespace quillfeed::synckey {
namespace {

using quillfeed::testing::admin;
using quillfeed::testing::provision_tenant;
using quillfeed::testing::Tenant;
using quillfeed::testing::TenantOptions;

// Runs the tenant's six fields through encode and then decode, so each connection test starts from
// exactly what a decoded Sync Key yields rather than from a Payload built by hand.
Payload payload_of(const Tenant& t) {
  return decode(encode(t.slug, t.name, t.role, t.password, t.ref, t.host));
}

// Keeps every line passed to the LogFn, in order, so tests can count and compare log lines. fn
// captures this, so the Lines object must outlive every use of the function it returns.
struct Lines {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// Pastes what after "select " unquoted and returns the first column of the first row as text, so
// what must be a complete SQL expression.
std::string current(pg::Connection& c, const char* what) {
  return c.exec(std::string("select ") + what).text(0, 0);
}

// Through the pooler the server reports the plain role as current_user and the pooler login
// "<role>.<ref>" as session_user. Both timeouts read 15min, and a first route that works writes no
// log line.
TEST(Connect, KeyOpensTheTenantSchemaThroughThePooler) {
  const Tenant t = provision_tenant();
  Lines log;
  auto c = connect(payload_of(t), log.fn());
  EXPECT_EQ(current(c, "current_user"), t.role);
  EXPECT_EQ(current(c, "session_user"), t.role + "." + t.ref);
  EXPECT_EQ(current(c, "current_schema()"), t.schema);
  EXPECT_EQ(current(c, "current_setting('statement_timeout')"), "15min");
  EXPECT_EQ(current(c, "current_setting('idle_in_transaction_session_timeout')"), "15min");
  EXPECT_TRUE(log.lines.empty());
}

// A pooler address where nothing listens, in front of a direct endpoint that
// reaches the test server.
Payload behind_a_closed_pooler(const Tenant& t) {
  Payload p = payload_of(t);
  // Only host changes. ref is kept, so the direct endpoint built from it still reaches the test
  // server.
  p.host = "127.0.0.3";
  return p;
}

TEST(Connect, UnreachablePoolerFallsBackToTheDirectEndpoint) {
  const Tenant t = provision_tenant();
  Lines log;
  auto c = connect(behind_a_closed_pooler(t), log.fn());
  // Over the direct route session_user is the plain role with no ".<ref>" suffix, which shows
  // which route opened the connection.
  EXPECT_EQ(current(c, "session_user"), t.role);
  EXPECT_EQ(current(c, "current_schema()"), t.schema);
  EXPECT_EQ(current(c, "current_setting('statement_timeout')"), "15min");
  // One line only, for the pooler that failed; the direct login that works adds nothing.
  ASSERT_EQ(log.lines.size(), 1u);
  // The pooler's reason sits in parentheses and must be 1 to 80 characters, so a long server
  // message has to be cut down before it is logged.
  EXPECT_TRUE(std::regex_match(
      log.lines[0], std::regex(R"(  pooler unavailable \(.{1,80}\) - trying the direct endpoint)")))
      << log.lines[0];
  // The client library's long "connection to server ..." preamble must not reach the log; only the
  // short reason may.
  EXPECT_EQ(log.lines[0].find("connection to server"), std::string::npos) << log.lines[0];
}

TEST(Connect, BothRoutesFailingNameEachRouteAndItsReason) {
  Tenant t = provision_tenant();
  // With a wrong password the pooler is still closed, and the direct endpoint now refuses the
  // login, so both routes fail for different reasons.
  t.password = "wrong";
  Lines log;
  try {
    connect(behind_a_closed_pooler(t), log.fn());
    FAIL() << "connected with a wrong password";
  } catch (const pg::ConnectionError& e) {
    const std::string message = e.what();
    // The error starts with the pooler's reason and then gives the direct one after "; direct: ",
    // in that order.
    EXPECT_TRUE(message.starts_with("pooler: Connection refused; direct: ")) << message;
    // The direct endpoint names the plain role.
    EXPECT_NE(message.find("password authentication failed for user \"" + t.role + "\""),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("connection to server"), std::string::npos) << message;
  }
  // The single line is the pooler-unavailable line. The final failure is thrown rather than
  // logged, since connect does not retry.
  ASSERT_EQ(log.lines.size(), 1u);
}

// A pooler that answers and refuses is there: the direct endpoint would only
// add logins to the server behind it.
TEST(Connect, PoolerThatAnsweredIsNotPassedBy) {
  struct Case {
    const char* what;
    const char* setup;   // for the pooler login "<role>.<ref>" in place of %s
    const char* reason;  // the same
  };
  // A connection limit of 0 on the pooler login, or a changed password, makes the pooler answer
  // and refuse. That is the case in which connect must not go on to the direct endpoint.
  const Case cases[] = {
      {"saturated", "alter role %s connection limit 0", "pooler: too many connections for role %s"},
      {"rejected password", "alter role %s password 'another one'",
       "pooler: password authentication failed for user %s"},
  };
  for (const Case& c : cases) {
    const Tenant t = provision_tenant();
    // The login holds a dot, so it is quoted as an identifier. The quoted form is used both in the
    // setup SQL and in the expected reason text.
    const std::string login = pg::quote_ident(t.role + "." + t.ref);
    // Replaces only the first "%s". Each template holds exactly one.
    auto with_login = [&](std::string text) { return text.replace(text.find("%s"), 2, login); };
    admin().exec(with_login(c.setup));
    const std::string reason = with_login(c.reason);
    Lines log;
    try {
      // Two attempts with a 1 ms first pause keep the test fast while still passing through one
      // retry.
      connect_with_retry(payload_of(t), log.fn(), 2, std::chrono::milliseconds(1));
      FAIL() << c.what << ": connected";
    } catch (const pg::RefusedLogin& e) {
      // A refusal surfaces as RefusedLogin carrying the pooler's reason alone, with no "direct:"
      // part.
      EXPECT_EQ(std::string(e.what()), reason) << c.what;
    }
    // No direct attempt; the log line names the server's reason in full.
    ASSERT_EQ(log.lines.size(), 3u) << c.what;
    EXPECT_EQ(log.lines[0], "  connect attempt 1/2 failed: " + reason) << c.what;
    EXPECT_EQ(log.lines[2], "  connect attempt 2/2 failed: " + reason) << c.what;
  }
}

TEST(Connect, SessionBoundsAreSetAfterTheLoginNotInTheStartupPacket) {
  const Tenant t = provision_tenant();
  // Neither route's parameter list carries an "options" key, so the timeouts cannot be travelling
  // in the startup packet. Yet the session below still shows 15min, so they are set after login.
  for (const auto& params : {pooler_parameters(payload_of(t)), direct_parameters(payload_of(t))})
    for (const auto& [key, value] : params) EXPECT_NE(key, "options") << value;
  auto c = connect(payload_of(t));
  EXPECT_EQ(c.exec("show statement_timeout").text(0, 0), "15min");
  EXPECT_EQ(c.exec("show idle_in_transaction_session_timeout").text(0, 0), "15min");
}

TEST(Connect, UnparsableAddressIsNotRetriedDirect) {
  // Aggregate order is slug, name, role, password, ref, host, the same order encode takes. The
  // host carries a query string that the parameters cannot hold.
  Payload p{"s", "n", "r", "p", quillfeed::testing::TEST_REF, "127.0.0.1?bogus=1"};
  Lines log;
  // A malformed address is a ParameterError thrown before any route is tried. It is not a reason
  // to fall back, so nothing is logged.
  EXPECT_THROW(connect(p, log.fn()), pg::ParameterError);
  EXPECT_TRUE(log.lines.empty());
}

TEST(Connect, PasswordWithReservedAndNonAsciiCharactersLogsInByBothRoutes) {
  TenantOptions options;
  options.password = "p@ss w/rd%:\u00e9-x";
  const Tenant t = provision_tenant(options);
  const Payload p = payload_of(t);
  for (const auto& params : {pooler_parameters(p), direct_parameters(p)}) {
    // Each route's parameters are opened on their own with Connection::open, bypassing connect's
    // fallback, so each route must accept the password by itself.
    auto c = pg::Connection::open(params);
    // The first parameter's value is printed so a failure shows which list was being opened.
    EXPECT_EQ(current(c, "current_user"), t.role) << params[0].second;
  }
  auto c = connect(p);
  EXPECT_EQ(current(c, "current_user"), t.role);
}

// A ref and host where nothing listens, so both routes are refused on every attempt.
Payload unreachable() { return {"s", "n", "r", "p", quillfeed::testing::CLOSED_REF, "127.0.0.2"}; }

// Four attempts give 11 lines. Each attempt writes a pooler line and an attempt line (8 lines),
// and each of the first three is followed by a pause line (3 lines).
TEST(ConnectWithRetry, LogsEveryAttemptAndPauseInOrder) {
  Lines log;
  EXPECT_THROW(connect_with_retry(unreachable(), log.fn(), 4, std::chrono::milliseconds(1)),
               pg::ConnectionError);
  const std::regex pooler(R"(  pooler unavailable \(.{1,80}\) - trying the direct endpoint)");
  // With a 1 ms first pause, even the largest jittered pause is a few milliseconds, which prints
  // as 0s.
  const std::string retrying = "  retrying in 0s (the network may still be coming up)";
  ASSERT_EQ(log.lines.size(), 11u);
  for (int i = 0; i < 4; ++i) {
    const auto& p = log.lines[i * 3];
    const auto& attempt = log.lines[i * 3 + 1];
    EXPECT_TRUE(std::regex_match(p, pooler)) << p;
    const std::string prefix = "  connect attempt " + std::to_string(i + 1) + "/4 failed: ";
    EXPECT_TRUE(attempt.starts_with(prefix)) << attempt;
    // After the prefix, the reason for both routes must fit in 90 characters.
    EXPECT_LE(attempt.size() - prefix.size(), 90u);
    // The error raised names both routes, with the reasons alone.
    EXPECT_NE(attempt.find("pooler: Connection refused; direct: Connection refused"),
              std::string::npos)
        << attempt;
    if (i < 3) {
      EXPECT_EQ(log.lines[i * 3 + 2], retrying);
    }
  }
}

// With one attempt there is no pause, so the hour-long first pause is never waited: only the
// pooler line and the attempt line appear.
TEST(ConnectWithRetry, OneAttemptRaisesAtOnce) {
  Lines log;
  EXPECT_THROW(connect_with_retry(unreachable(), log.fn(), 1, std::chrono::hours(1)),
               pg::ConnectionError);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.lines[1].starts_with("  connect attempt 1/1 failed: "));
  // Zero attempts is refused as invalid_argument, here with an empty LogFn.
  EXPECT_THROW(connect_with_retry(unreachable(), {}, 0), std::invalid_argument);
}

TEST(ConnectWithRetry, SucceedsWithoutLoggingWhenTheServerAnswers) {
  const Tenant t = provision_tenant();
  Lines log;
  auto c = connect_with_retry(payload_of(t), log.fn(), 4, std::chrono::milliseconds(1));
  EXPECT_EQ(current(c, "current_user"), t.role);
  EXPECT_TRUE(log.lines.empty());
}

// For n attempts there are n-1 pauses. The base doubles from first and is scaled by 0.5 plus the
// draw. With first at 15000 ms, a draw of 0 gives 7500, 15000, 30000; a draw of 0.5 gives 15000,
// 30000, 60000.
TEST(RetryPauses, JitterSpreadsEachPauseOverHalfToOneAndAHalfTimes) {
  using std::chrono::milliseconds;
  const milliseconds first(15000);
  const std::vector<milliseconds> base = {first, first * 2, first * 4};
  EXPECT_EQ(retry_pauses(4, first, [] { return 0.0; }),
            (std::vector<milliseconds>{base[0] / 2, base[1] / 2, base[2] / 2}));
  EXPECT_EQ(retry_pauses(4, first, [] { return 0.5; }), base);
  // A draw just under 1 lands within one millisecond under 1.5 times the base, for example 22499
  // ms for a 15000 ms base.
  const auto high = retry_pauses(4, first, [] { return 0.999999; });
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_LT(high[i], base[i] * 3 / 2);
    EXPECT_GE(high[i], base[i] * 3 / 2 - milliseconds(1));
  }
  // One attempt means no retry and so no pauses.
  EXPECT_TRUE(retry_pauses(1, first).empty());
  // The doubling stops at two minutes before the jitter.
  EXPECT_EQ(retry_pauses(3, milliseconds(100000), [] { return 0.5; }).back(), milliseconds(120000));

  // Two agents (or two calls) with the system's random source wait differently,
  // always within the bounds.
  const auto one = retry_pauses(4, first), other = retry_pauses(4, first);
  EXPECT_NE(one, other);
  for (const auto& pauses : {one, other})
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_GE(pauses[i], base[i] / 2);
      EXPECT_LT(pauses[i], base[i] * 3 / 2);
    }
}

// Three attempts have two retries between them, so the source is drawn twice. Nothing is drawn
// after the last failed attempt.
TEST(ConnectWithRetry, DrawsOnePauseFromTheGivenSourcePerRetry) {
  int draws = 0;
  Lines log;
  EXPECT_THROW(connect_with_retry(unreachable(), log.fn(), 3, std::chrono::milliseconds(2),
                                  [&] {
                                    ++draws;
                                    return 0.0;
                                  }),
               pg::ConnectionError);
  EXPECT_EQ(draws, 2);
}

}  // namespace
}  // namespace quillfeed::synckey
