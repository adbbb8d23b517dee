/*
 * Checks how the service takes its identity and product name from the parent product beside it.
 * Some tests hand made-up health answers straight to ResolveServiceId; others run GetServiceId
 * with the environment value or against a local server that plays the router. What a lookup learns
 * of the parent lands in a ParentService, from which ResolveProductName then picks a name.
 * Environment variables belong to the whole process, so tests pin those their outcome depends on
 * with ScopedEnv.
 */
#include "internal/app/application/service_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "commons/testing/http.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::app::application {
namespace {

using vantora::testing::ScopedEnv;

httpclient::HttpResponse Health(const std::string& body) { return {200, {}, body}; }

TEST(ServiceIdTablesTest, Shape) {
  const auto& table = ServiceToProductNameMap();
  EXPECT_EQ(table.size(), 42u);
  std::map<std::string, int> per_product;
  int same_name = 0;
  for (const auto& [id, product] : table) {
    ++per_product[product];
    if (id == product) ++same_name;
  }
  EXPECT_EQ(per_product.size(), 30u);
  EXPECT_EQ(same_name, 2);
  std::multiset<int> sizes;
  for (const auto& [p, n] : per_product) {
    if (n > 1) sizes.insert(n);
  }
  // Only shared names count here: 2 + 2 + 11 = 15 ids fall on three products and the other 27 have
  // one each, which gives the 42 ids and 30 products above.
  EXPECT_EQ(sizes, (std::multiset<int>{2, 2, 11}));
  const auto& parents = ParentServiceTypeList();
  const auto& platform = PlatformServiceTypeList();
  EXPECT_EQ(parents.size(), 21u);
  EXPECT_EQ(platform.size(), 25u);
  std::set<std::string> both(parents.begin(), parents.end());
  both.insert(platform.begin(), platform.end());
  // The lists hold 21 + 25 = 46 entries but 42 distinct ids. The table has 42 keys too, so finding
  // each id in it proves that both cover the same ids.
  EXPECT_EQ(both.size(), 42u);
  for (const auto& id : both) EXPECT_TRUE(table.contains(id)) << id;
}

// With the platform switch unset, kqrt@r1 is passed over although it comes first, and kqsv@x1 wins
// over the later kqdv@y1. The result keeps the instance id x1 under this service's own type, kqvt;
// the parent's type goes to ParentService.
TEST(ResolveServiceIdTest, RouterOrderDecides) {
  ScopedEnv platform("KQ_SHARED_PLATFORMSERVICES_ENABLED", nullptr);
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  ParentService parent;
  auto id = ResolveServiceId(
      Context::Background(),
      Health(
          R"({"services":[{"service_id":"kqrt@r1"},{"service_id":"kqsv@x1"},{"service_id":"kqdv@y1"}]})"),
      *logger, parent);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->GetFormatName(), "kqvt@x1");
  EXPECT_EQ(parent.ServiceType(), "kqsv");
  EXPECT_TRUE(
      logger->Contains("services registered with router : [{ServiceId:kqrt@r1} "
                       "{ServiceId:kqsv@x1} {ServiceId:kqdv@y1}]"));
  EXPECT_TRUE(logger->Contains("num of router services : 3"));
  EXPECT_TRUE(logger->Contains("Obtained parent instance Id: x1"));
}

TEST(ResolveServiceIdTest, NoMatch) {
  ParentService parent;
  ScopedEnv platform("KQ_SHARED_PLATFORMSERVICES_ENABLED", nullptr);
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  // In the first body one id has a second @ and the other is in capitals, so neither matches. The
  // second body has no services list, and the third offers only a type that needs the platform
  // switch.
  for (std::string body : {R"({"services":[{"service_id":"kqdv@a@b"},{"service_id":"KQDV@a"}]})",
                           R"({})", R"({"services":[{"service_id":"kqrt@r1"}]})"}) {
    EXPECT_FALSE(ResolveServiceId(Context::Background(), Health(body), *logger, parent)) << body;
  }
  EXPECT_FALSE(ResolveServiceId(Context::Background(), Health("not json"), *logger, parent));
  EXPECT_TRUE(logger->Contains("Failed to unmarshal the body: "));
}

// The same body gives opposite answers, so the switch alone decides. A value that does not parse,
// such as "yes", is logged and counts as false.
TEST(ResolveServiceIdTest, PlatformSwitch) {
  ParentService parent;
  const std::string body = R"({"services":[{"service_id":"kqrt@r1"}]})";
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  {
    ScopedEnv platform("KQ_SHARED_PLATFORMSERVICES_ENABLED", "yes");
    EXPECT_FALSE(ResolveServiceId(Context::Background(), Health(body), *logger, parent));
    EXPECT_TRUE(logger->Contains("platform services enabled false"));
    EXPECT_TRUE(
        logger->Contains("Unable to retrieve platform services var strconv.ParseBool: parsing "
                         "\"yes\": invalid syntax"));
  }
  ScopedEnv platform("KQ_SHARED_PLATFORMSERVICES_ENABLED", "true");
  auto id = ResolveServiceId(Context::Background(), Health(body), *logger, parent);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->instance_id, "r1");
}

TEST(GetServiceIdTest, FromEnvironmentWithoutAskingTheRouter) {
  ScopedEnv parent_env("KQ_VANTORA_PARENT_SERVICE", "abc");
  ParentService parent;
  auto id =
      GetServiceId(Context::Background(), log::NilLogger(), 1, std::chrono::seconds(1), parent);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->service_type, "kqvt");
  // Milliseconds since 1970 have 13 digits from 2001 until 2286; a count in seconds would have ten
  // and fail here.
  EXPECT_TRUE(std::regex_match(id->instance_id, std::regex("abc_[0-9]{13}"))) << id->instance_id;
}

TEST(GetServiceIdTest, PollsTheRouterUntilAParentAppears) {
  ScopedEnv parent_env("KQ_VANTORA_PARENT_SERVICE", nullptr);
  ParentService parent;
  ScopedEnv platform("KQ_SHARED_PLATFORMSERVICES_ENABLED", nullptr);
  std::atomic<int> calls{0};
  vantora::testing::HttpServer router(
      [&](const vantora::testing::HttpRequest& req, vantora::testing::HttpResponse& res) {
        if (req.path != "/router/api/v1/system/health") {
          res.status = 404;
          return;
        }
        // The first answer lists nothing, so success needs a second poll, which comes after the 5
        // s interval and well inside the 30 s limit. The counter is atomic because the handler may
        // run on another thread than the test.
        res.SetContent(
            ++calls == 1 ? R"({"services":[]})" : R"({"services":[{"service_id":"kqdv@n1"}]})",
            "application/json");
      });
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  auto id =
      GetServiceId(Context::Background(), logger, router.port(), std::chrono::seconds(30), parent);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->GetFormatName(), "kqvt@n1");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(
      logger->Contains("Unable to find parent service using router health, trying again..."));
  EXPECT_TRUE(logger->Contains("Router health status code: 200"));
  EXPECT_TRUE(logger->Contains("Registering with service id: kqvt@n1"));
}

TEST(GetServiceIdTest, UnreachableRouterFailsAtTheTimeout) {
  ScopedEnv parent_env("KQ_VANTORA_PARENT_SERVICE", nullptr);
  ParentService parent;
  const int port = vantora::testing::FreeLoopbackPort();
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  // The timeout is shorter than the 5 s polling interval, so the wait between attempts has to end
  // at the deadline too.
  auto id =
      GetServiceId(Context::Background(), logger, port, std::chrono::milliseconds(300), parent);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Message().starts_with("context deadline exceeded. last error: "))
      << id.error().Message();
  EXPECT_TRUE(logger->Contains("Failed to query router health"));
  EXPECT_TRUE(logger->Contains("Trying to connect to router..."));
}

// The router answered but its body could not be read: the attempt finds no
// parent and says why, and the router counts as reached.
TEST(GetServiceIdTest, ABodyThatCannotBeReadIsLoggedWhereItIsRead) {
  ScopedEnv parent_env("KQ_VANTORA_PARENT_SERVICE", nullptr);
  ParentService parent;
  // The header promises 100 bytes but the body stops after 13, so the status arrives and reading
  // the body fails.
  vantora::testing::RawServer router(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"services\":[");
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  auto id = GetServiceId(Context::Background(), logger, router.port(),
                         std::chrono::milliseconds(500), parent);
  ASSERT_FALSE(id);
  // 500 ms leaves room for one attempt only, hence exactly one of each line.
  EXPECT_EQ(logger->Count("debug|Router health status code: 200"), 1);
  EXPECT_EQ(logger->Count("debug|Failed to extract body from http response: "), 1);
  EXPECT_FALSE(logger->Contains("Failed to unmarshal the body"));
  EXPECT_FALSE(logger->Contains("Trying to connect to router..."));
  EXPECT_NE(id.error().Message().find("the router health document cannot be read"),
            std::string::npos)
      << id.error().Message();
}

TEST(ResolveProductNameTest, Modes) {
  ParentService parent;
  parent.SetServiceType("kqsv");
  {
    ScopedEnv product("KQ_VANTORA_PARENT_PRODUCT", "Custom");
    parent.ResolveProductName(false, "");
    EXPECT_EQ(parent.ProductName(), "Custom");
  }
  ScopedEnv product("KQ_VANTORA_PARENT_PRODUCT", nullptr);
  parent.ResolveProductName(false, "kqdf");  // single tenant: the parent's type decides
  EXPECT_EQ(parent.ProductName(), ServiceToProductNameMap().at("kqsv"));
  // With several tenants the configured id is looked up and the kqsv set above no longer counts:
  // an unknown id clears the name instead of falling back to the parent's type.
  parent.ResolveProductName(true, "kqdf");
  EXPECT_EQ(parent.ProductName(), "Depovault");
  parent.ResolveProductName(true, "unknown");
  EXPECT_EQ(parent.ProductName(), "");
  // Each application keeps its own.
  EXPECT_EQ(ParentService().ProductName(), "");
}

}  // namespace
}  // namespace vantora::app::application
