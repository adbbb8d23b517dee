/*
 * Runs the HTTP steps through a real engine and calls the gRPC interceptors directly, then looks
 * at which tenant id arrives in the context. Loggers are passed as null throughout, which also
 * exercises the replacement logger.
 */
#include "base-application/multitenant/tenant_middleware.h"

#include <gtest/gtest.h>

#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::baseapp::multitenant {
namespace {

// Sends one request through the tenant step and a final handler that writes the id it finds to
// `seen`. If the step aborts, `seen` keeps its old value.
http::ResponseWriter Serve(const MiddlewarePtr& mw, bool required, std::string header,
                           std::string* seen) {
  http::Engine engine;
  engine.GET("/x", {required ? mw->RequiredTenantId() : mw->OptionalTenantId(),
                    [seen](http::RequestContext& c) {
                      *seen = vantora::multitenant::TenantIdFromContext(c.RequestCtx()).String();
                      c.String(200, "ok");
                    }});
  http::IncomingRequest r;
  r.method = "GET";
  r.target = r.path = "/x";
  // The name is in lower case while the middleware asks for mixed case, so the lookup has to
  // ignore case. An empty `header` sends no header at all.
  if (!header.empty()) r.headers.emplace_back("x-zorvex-tenant-id", header);
  return engine.Serve(r);
}

TEST(TenantMiddlewareTest, MultiTenantSteps) {
  auto mw = NewMultiTenantMiddleware(nullptr);
  std::string seen = "unset";
  auto refused = Serve(mw, true, "", &seen);
  EXPECT_EQ(refused.Status(), 400);
  EXPECT_EQ(refused.Body(), R"({"code":"INVALID_REQUEST","message":"TenantId is required"})");
  // Still "unset", so the final handler was not reached.
  EXPECT_EQ(seen, "unset");
  EXPECT_EQ(Serve(mw, false, "t1", &seen).Status(), 200);
  EXPECT_EQ(seen, "t1");
  EXPECT_EQ(Serve(mw, false, "", &seen).Status(), 200);
  // The handler overwrote the "t1" of the previous request with an empty id: it ran, but without a
  // tenant.
  EXPECT_EQ(seen, "");
}

TEST(TenantMiddlewareTest, SingleTenantStepsDoNothing) {
  auto mw = NewSingleTenantMiddleware();
  std::string seen;
  EXPECT_EQ(Serve(mw, true, "t1", &seen).Status(), 200);
  EXPECT_EQ(seen, "");
}

TEST(TenantMiddlewareTest, GrpcInterceptors) {
  auto service = NewTenantIdService([] { return true; }, nullptr);
  grpc::GrpcCall call;
  // Two values under one key are ambiguous: the required form refuses them, and the optional form
  // goes on without a tenant.
  call.metadata = log::GrpcMetadata{{"x-zorvex-tenant-id", {"a", "b"}}};
  auto twice = service->NewTenantIdInterceptor(true)(call);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "TenantId is required");
  EXPECT_EQ(twice.error().As<grpc::GrpcStatus>()->code, grpc::kInvalidArgument);
  auto optional = service->NewTenantIdStreamInterceptor(false)(call);
  ASSERT_TRUE(optional);
  EXPECT_EQ(vantora::multitenant::TenantIdFromContext(*optional).String(), "");
  call.metadata = log::GrpcMetadata{{"x-zorvex-tenant-id", {"t9"}}};
  auto one = service->NewTenantIdInterceptor(true)(call);
  ASSERT_TRUE(one);
  EXPECT_EQ(vantora::multitenant::TenantIdFromContext(*one).String(), "t9");
}

}  // namespace
}  // namespace vantora::baseapp::multitenant
