/*
 * Checks the matching of route keys, the choice among scripted rules and the indexes of the
 * request log, all in process and without a server. The script tests tell which rule answered by
 * the status it carries, and fix the seed wherever a share is drawn so that a run can be repeated.
 */
#include "standin/script.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantora::standin {
namespace {

constexpr std::string_view kExists = "/com.zorvex.access.v1.token.TokenResource/Exists";

TEST(RouteMatchesTest, HttpAndGrpcKeysWithAndWithoutWildcards) {
  struct Case {
    std::string_view key;
    std::string_view method;
    std::string_view path;
    bool matches;
  };
  // The path ending in "/log" is shorter than the prefix before "*" and must fail. The last rows
  // pair gRPC keys with an HTTP method and an HTTP key with an empty one: neither kind may match
  // the other, even when the path is equal.
  const Case cases[] = {
      {"GET /access/api/v1/system/ping", "GET", "/access/api/v1/system/ping", true},
      {"GET /access/api/v1/system/ping", "POST", "/access/api/v1/system/ping", false},
      {"GET /access/api/v1/system/ping", "GET", "/access/api/v1/system/ping/x", false},
      {"* /access/api/v1/system/ping", "DELETE", "/access/api/v1/system/ping", true},
      {"POST /depovault/api/v1/system/logs/*", "POST",
       "/depovault/api/v1/system/logs/generic/p/d/n/", true},
      {"POST /depovault/api/v1/system/logs/*", "POST", "/depovault/api/v1/system/log", false},
      {"* *", "GET", "/anything", true},
      {kExists, "", kExists, true},
      {"/com.zorvex.access.v1.token.TokenResource/*", "", kExists, true},
      {"/com.zorvex.access.v1.token.TokenResource/*", "GET", kExists, false},
      {kExists, "GET", kExists, false},
      {"GET /x", "", "/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteMatches(c.key, c.method, c.path), c.matches)
        << c.key << " vs " << c.method << " " << c.path;
  }
}

TEST(ScriptsTest, FirstMatchingRuleWithUsesLeftApplies) {
  Scripts scripts;
  // Both rules match GET /a, so the order of adding decides. The count here goes 2, 1, 0 and the
  // rule is then skipped; the second keeps the default of -1, which is never counted down.
  scripts.Add("GET /a", Behaviour{.status = 503, .times = 2});
  scripts.Add("GET *", Behaviour{.status = 404});
  EXPECT_EQ(scripts.Take("GET", "/a")->status, 503);
  EXPECT_EQ(scripts.Take("GET", "/a")->status, 503);
  EXPECT_EQ(scripts.Take("GET", "/a")->status, 404);  // the first rule is used up
  EXPECT_EQ(scripts.Take("GET", "/b")->status, 404);
  EXPECT_FALSE(scripts.Take("POST", "/a").has_value());
  scripts.Clear();
  EXPECT_FALSE(scripts.Take("GET", "/a").has_value());
}

// A behaviour for a share of the requests applies to about that share,
// passes the others on to the later rules, and counts only the requests it
// took against its uses.
TEST(ScriptsTest, ASharedBehaviourTakesItsShareAndLeavesTheRestToLaterRules) {
  struct Case {
    double share;
    int times;
    int min_taken;  // of 400 requests
    int max_taken;
  };
  // A quarter of 400 requests is 100 on average, and the bounds allow 40 either way. With 30 uses
  // the rule needs about 120 requests to use them up, so 400 leave ample room for exactly 30; were
  // passed-over requests counted too, fewer would be taken.
  const Case cases[] = {
      {0.0, -1, 0, 0},
      {1.0, -1, 400, 400},
      {0.25, -1, 60, 140},
      {0.25, 30, 30, 30},  // used up, not cut short by the requests passed over
  };
  for (const Case& c : cases) {
    Scripts scripts;
    scripts.Seed(7);
    scripts.Add("POST /up", Behaviour{.status = 500, .times = c.times, .share = c.share});
    // Catches what the shared rule passes over, so each Take returns a behaviour and its status
    // shows which rule gave it.
    scripts.Add("POST *", Behaviour{.status = 201});
    int taken = 0;
    int passed = 0;
    for (int i = 0; i < 400; ++i) {
      const auto b = scripts.Take("POST", "/up");
      ASSERT_TRUE(b.has_value());
      (b->status == 500 ? taken : passed)++;
    }
    EXPECT_GE(taken, c.min_taken) << c.share << " " << c.times;
    EXPECT_LE(taken, c.max_taken) << c.share << " " << c.times;
    EXPECT_EQ(passed, 400 - taken);
  }
  // The same seed draws the same requests.
  std::vector<bool> draws[2];
  for (auto& d : draws) {
    Scripts scripts;
    scripts.Seed(11);
    // No later rule is added here, so a request that is passed over shows as an empty result and
    // each draw is recorded as true or false.
    scripts.Add("POST /up", Behaviour{.status = 500, .share = 0.5});
    for (int i = 0; i < 64; ++i) d.push_back(scripts.Take("POST", "/up").has_value());
  }
  EXPECT_EQ(draws[0], draws[1]);
}

TEST(RequestLogTest, KeepsIndexesValidAcrossClear) {
  RequestLog log;
  RequestRecord r;
  r.method = "GET";
  r.path = "/a";
  r.headers.emplace("authorization", "Bearer x");
  // This index is 0; the Clear moves the offset to 1, so the second record gets index 1 although
  // it is again the first one stored.
  const std::size_t first = log.Add(r);
  log.Clear();
  const std::size_t second = log.Add(r);
  log.SetStatus(first, 500);  // cleared away: no effect
  log.SetStatus(second, 200);
  auto all = log.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, 200);
  // The lookup lowers the name it is given, not the stored keys, so the record has to hold its
  // header names in lower case already.
  EXPECT_EQ(all[0].Header("Authorization"), "Bearer x");
  EXPECT_EQ(all[0].Route(), "GET /a");
  EXPECT_EQ(log.Matching("GET /a").size(), 1u);
  EXPECT_EQ(log.Matching("POST /a").size(), 0u);

  RequestRecord big;
  // Ten bytes over the limit: 65546 go in and 65536 are kept.
  big.body = std::string(RequestLog::kMaxBody + 10, 'x');
  log.Add(big);
  EXPECT_EQ(log.All().back().body.size(), RequestLog::kMaxBody);
}

}  // namespace
}  // namespace vantora::standin
