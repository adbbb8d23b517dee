/*
 * Checks that one supplier writes trace id, tenant id and client version to both REST headers and
 * gRPC metadata, and that the two paths treat existing entries differently. The fixture builds the
 * contexts and a supplier with a known service version, so the expected strings can be written out
 * in full.
 */
#include "accessclient/models/header_supplier.h"

#include <gtest/gtest.h>

#include "accessclient/testing/fakes.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "contracts/connection.h"

namespace vantora::accessclient::models {
namespace {

class HeaderSupplierTest : public ::testing::Test {
 protected:
  Context WithIds(std::string trace, std::string tenant) {
    Context ctx = Context::Background();
    // An empty trace leaves the key out of the context, while the tenant id is stored even when
    // empty.
    if (!trace.empty()) ctx = WithValue(ctx, "uber-trace-id", std::move(trace));
    return multitenant::ContextWithTenantId(ctx, multitenant::ID(std::move(tenant)));
  }
  RequestHeaderSupplierPtr supplier_ =
      NewRequestHeaderSupplier(DefaultTraceIdSupplier(), DefaultTenantIdSupplier(),
                               NewUserAgentHeaderSupplier(ServiceVersion{"N", "V", "R"}));
};

TEST_F(HeaderSupplierTest, RestHeadersKeepCallerEntriesButAlwaysSetTheVersion) {
  // The trace entry is present but empty, and presence alone decides: t1 must not fill it.
  common::HeaderMap headers{{"uber-trace-id", ""}, {"User-Agent", "mine"}};
  supplier_->AppendToRestRequestHeaders(WithIds("t1", "ten"), headers);
  EXPECT_EQ(headers["uber-trace-id"], "");
  EXPECT_EQ(headers["X-Zorvex-Tenant-Id"], "ten");
  EXPECT_EQ(headers["User-Agent"], "zorvex-access-client/7.x-SNAPSHOT N/V R");
  EXPECT_EQ(headers["x-zorvex-access-client-version"], headers["User-Agent"]);

  // The trace key holds the number 42 instead of a string and no tenant is set, so only User-Agent
  // and the version remain.
  common::HeaderMap bare;
  DefaultRequestHeaderSupplier()->AppendToRestRequestHeaders(
      WithValue(Context::Background(), "uber-trace-id", 42), bare);
  EXPECT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare["User-Agent"], "zorvex-access-client/7.x-SNAPSHOT");
}

TEST_F(HeaderSupplierTest, GrpcMetadataIsLowerCaseAndReplacesOtherValues) {
  testing::CaptureLogger logger;
  Context ctx = contracts::AppendToOutgoingContext(WithIds("t1", "ten"), "uber-trace-id", "t1");
  // Two values under one key must collapse into the single value ten, with one warning in total.
  ctx = contracts::AppendToOutgoingContext(ctx, "x-zorvex-tenant-id", "a");
  ctx = contracts::AppendToOutgoingContext(ctx, "x-zorvex-tenant-id", "b");
  Context out = supplier_->AppendToGrpcRequestContext(ctx, &logger);
  // A multimap keeps repeated keys, so a value appended beside an old one would raise the count to
  // 2.
  std::multimap<std::string, std::string> md;
  for (auto& [k, v] : contracts::OutgoingMetadata(out)) md.emplace(k, v);
  EXPECT_EQ(md.count("uber-trace-id"), 1u);
  ASSERT_EQ(md.count("x-zorvex-tenant-id"), 1u);
  EXPECT_EQ(md.find("x-zorvex-tenant-id")->second, "ten");
  EXPECT_EQ(md.find("x-zorvex-access-client-version")->second,
            "zorvex-access-client/7.x-SNAPSHOT N/V R");
  EXPECT_EQ(md.count("user-agent"), 0u);
  EXPECT_EQ(logger.Count("Header uber-trace-id already exists with the same value t1",
                         log::Level::kDebug),
            1);
  EXPECT_EQ(logger.Count("Header x-zorvex-tenant-id already exists with a different value",
                         log::Level::kWarn),
            1);
}

}  // namespace
}  // namespace vantora::accessclient::models
