#include "internal/app/features/system/routes.h"

#include <gtest/gtest.h>

#include "commons/testing/recording_logger.h"

namespace vantora::system {
namespace {

class SystemRoutesTest : public ::testing::Test {
 protected:
  SystemRoutesTest() {
    ctx_ = baseapp::appcontext::Create(Context::Background(), nullptr, nullptr,
                                       baseapp::nodeinfo::NewHolder({"kqvt", "main_1"}, ""),
                                       nullptr, factory_);
    baseapp::auth::AuthenticationServiceOptions o;
    o.facade = baseapp::auth::NewFacade(baseapp::access::NewUnavailableAccessClientProvider(),
                                        ctx_->NodeInfo());
    o.headers = {"Zorvex Vantora", "kqvt@main_1", ""};
    auto auth =
        baseapp::auth::NewAuthenticationServiceWithOptions(o)->NewAuthenticationMiddleware();
    baseapp::http::RouterGroup v1 = engine_.Group("/api").Group("/v1");
    closer_ = SetUpRoutesV1(v1, ctx_, auth, std::any());
  }

  baseapp::http::ResponseWriter Get(std::string path, std::string authorization = "") {
    baseapp::http::IncomingRequest r;
    r.method = "GET";
    r.target = r.path = std::move(path);
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    return engine_.Serve(r);
  }

  std::shared_ptr<testing::RecordingLoggerFactory> factory_ =
      std::make_shared<testing::RecordingLoggerFactory>();
  baseapp::appcontext::ContextPtr ctx_;
  baseapp::http::Engine engine_;
  baseapp::http::ClosablePtr closer_;
};

TEST_F(SystemRoutesTest, Probes) {
  for (const char* path : {"/api/v1/system/ping", "/api/v1/system/readiness",
                           "/api/v1/system/liveness"}) {
    auto res = Get(path);
    EXPECT_EQ(res.Status(), 200) << path;
    EXPECT_EQ(res.Body(), R"({"code":"OK"})");
    EXPECT_EQ(res.GetHeader("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(factory_->Named("system_api")->Messages(),
            (std::vector<std::string>{"Ping", "Readiness", "liveness"}));
  EXPECT_TRUE(closer_->Close());
}

TEST_F(SystemRoutesTest, ServiceIdIsPlainText) {
  auto res = Get("/api/v1/system/service_id");
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Body(), "kqvt@main_1");
  EXPECT_EQ(res.GetHeader("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(SystemRoutesTest, CredentialsAreChecked) {
  // Basic credentials are refused; a bearer token needs an Access client.
  EXPECT_EQ(Get("/api/v1/system/ping", "Basic YWxpY2U6dXNlcg==").Status(), 401);
  EXPECT_EQ(Get("/api/v1/system/ping", "Bearer token").Status(), 401);
  EXPECT_EQ(Get("/api/v1/system/ping/").Status(), 301);
}

}  // namespace
}  // namespace vantora::system
