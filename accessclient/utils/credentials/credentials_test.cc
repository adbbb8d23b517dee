/*
 * Checks the endpoint tables of both kinds of credentials through NewCredentialsService, whose
 * Access URL argument decides which kind a test gets. The remaining tests cover how bases and
 * paths are joined, the rebuild after SetUrl, and the authorization header.
 */
#include "accessclient/utils/credentials/credentials.h"

#include <gtest/gtest.h>

namespace vantora::accessclient::utils::credentials {
namespace {

using common::EndPointsType;

// EndPointCount isn't part of the interface; the downcast holds because both kinds that
// NewCredentialsService returns derive from the abstract class.
std::size_t Count(const CredentialsPtr& c) {
  return static_cast<const AuthProviderCredentialsAbstract&>(*c).EndPointCount();
}

TEST(CredentialsTest, AccessCredentialsSplitTheTableBetweenBothBases) {
  auto creds = NewCredentialsService("http://r/depovault", "http://r/access", "");
  EXPECT_EQ(Count(creds), 24u);
  EXPECT_EQ(creds->GetFullUrl(common::kEndPointRegistryJoin),
            "http://r/access/api/v1/registry/join");
  EXPECT_EQ(creds->GetFullUrl(common::kEndPointSecurityGroups),
            "http://r/depovault/api/security/groups");
  EXPECT_EQ(creds->GetFullUrl(common::kEndPointSystemLiveness),
            "http://r/access/api/v1/system/liveness");
}

TEST(CredentialsTest, BinMgrCredentialsReachAccessBelowTheRepositoryManager) {
  auto creds = NewCredentialsService("http://r/depovault", "", "");
  // Three fewer than the 24 of the Access kind: the endpoints looped over below have no route
  // through the repository manager.
  EXPECT_EQ(Count(creds), 21u);
  EXPECT_EQ(creds->GetFullUrl(common::kEndPointRegistryJoin),
            "http://r/depovault/api/access/api/v1/registry/join");
  for (EndPointsType missing :
       {common::kEndPointRegistryCertificateSign, common::kEndPointSystemReadiness,
        common::kEndPointSystemLiveness}) {
    EXPECT_EQ(creds->GetFullUrl(missing), "") << missing;
  }
}

TEST(CredentialsTest, BasesAreUsedVerbatim) {
  auto creds = NewCredentialsService("", "http://a/", "");
  // An empty base leaves the bare path, and a trailing slash on the Access base yields a double
  // slash in the next check.
  EXPECT_EQ(creds->GetFullUrl(common::kEndPointSecurityLogin), "/api/security/auth/login");
  EXPECT_EQ(creds->GetFullUrl(common::kEndPointCertRoot), "http://a//api/v1/cert/root");
}

TEST(CredentialsTest, SetUrlRebuildsEveryEntry) {
  auto creds = NewCredentialsService("http://old", "http://old/access", "");
  creds->SetUrl("http://new", "http://new/access");
  EXPECT_EQ(creds->GetFullUrl(common::kEndPointCertRoot), "http://new/access/api/v1/cert/root");
  EXPECT_EQ(creds->GetBinMgrUrl(), "http://new");
  EXPECT_EQ(creds->GetAccessUrl(), "http://new/access");
}

TEST(CredentialsTest, AuthHeaderOnlyWithAToken) {
  auto creds = NewCredentialsService("", "http://a", "");
  // The header starts with another scheme to show both outcomes: kept while no token is set,
  // replaced once there is one.
  common::HeaderMap headers{{"Authorization", "Basic x"}};
  creds->SetAuthHeader(headers);
  EXPECT_EQ(headers["Authorization"], "Basic x");
  creds->SetAdminToken("tok");
  creds->SetAuthHeader(headers);
  EXPECT_EQ(headers["Authorization"], "Bearer tok");
  EXPECT_EQ(creds->GetAdminToken(), "tok");
}

}  // namespace
}  // namespace vantora::accessclient::utils::credentials
