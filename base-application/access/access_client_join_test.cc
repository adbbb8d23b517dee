// The token-verification client built from the stand-in's token-signing
// certificate.
#include "base-application/access/access_client_join.h"

#include <gtest/gtest.h>

#include "commons/testing/recording_logger.h"
#include "standin/platform.h"

namespace vantora::baseapp::access {
namespace {

// Runs the creator in its three outcomes: no URL, a reachable service and a stopped one.
TEST(ServerBypassClientTest, VerifiesTokensWithTheAccessServicesCertificate) {
  auto platform = standin::Platform::Start({}).value();
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();

  EXPECT_EQ(NewServerBypassClientCreator(Context::Background(), logger, "", -1)().value(), nullptr)
      << "no address, no client";

  auto client = NewServerBypassClientCreator(Context::Background(), logger,
                                             platform->BaseUrl() + "/access", -1)();
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_NE(*client, nullptr);
  // The count covers both creators so far: the one with the empty URL sent no request, and the
  // other fetched the certificate once.
  EXPECT_EQ(platform->Requests("GET /access/api/v1/cert/root").size(), 1u);

  standin::TokenGrant grant;
  grant.subject = "users/alice";
  grant.scope = "applied-permissions/user";
  // The audience is the verifier's service type and instance id joined by "@", matching
  // ServiceId{"kqvt", "i1"} below.
  grant.audience = "kqvt@i1";
  const std::string token = platform->IssueToken(grant).value().access_token;
  auto verified = (*client)->GetPermissionLessTokenService()->VerifyToken(
      Context::Background(), token, ServiceId{"kqvt", "i1"});
  ASSERT_TRUE(verified) << verified.error().Message();
  // The text after << is evaluated only when the check fails, so the optional is not dereferenced
  // while empty.
  EXPECT_FALSE(verified->verification_error.has_value()) << verified->verification_error->Message();
  EXPECT_NE(verified->token, nullptr);
  EXPECT_TRUE((*client)->Close());

  // The Access service unreachable: the creator fails, to be tried again.
  const std::string url = platform->BaseUrl() + "/access";
  // Each creator call fetches the certificate again, so the earlier success cannot hide the
  // stopped platform.
  platform->Stop();
  EXPECT_FALSE(NewServerBypassClientCreator(Context::Background(), logger, url, -1)());
}

}  // namespace
}  // namespace vantora::baseapp::access
