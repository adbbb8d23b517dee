// A platform on a free loopback port for the tests of this folder, with the
// helpers they share: a joined service's admin token, clients, a token
// minted for the repository manager.
#ifndef VANTORA_STANDIN_TESTING_PLATFORM_FIXTURE_H_
#define VANTORA_STANDIN_TESTING_PLATFORM_FIXTURE_H_

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/jws.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "standin/join.h"
#include "standin/platform.h"

namespace vantora::standin::testing {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.data_dir = dir_.path() / "data";
    options.keep_alive_interval = std::chrono::milliseconds(50);
    Configure(options);
    auto platform = Platform::Start(std::move(options));
    ASSERT_TRUE(platform.has_value()) << platform.error().Message();
    platform_ = std::move(*platform);
  }

  virtual void Configure(Options&) {}

  std::unique_ptr<vantora::testing::HttpClient> Http() {
    auto client = std::make_unique<vantora::testing::HttpClient>("127.0.0.1", platform_->port());
    client->SetTimeout(std::chrono::seconds(10));
    return client;
  }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel(platform_->GrpcTarget(), grpc::InsecureChannelCredentials());
  }

  // A join token as a service makes it, signed with the platform's join key.
  std::string JoinToken(std::string service_id = "kqvt@test1", std::string node_id = "node-1") {
    JoinKey key = DeriveJoinKey(platform_->JoinKey()).value();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    nlohmann::ordered_json header;
    header["alg"] = "HS256";
    header["kid"] = key.key_id;
    header["typ"] = "JWT";
    nlohmann::ordered_json claims;
    claims["exp"] = now + 180000;
    claims["jti"] = node_id;
    claims["iat"] = now;
    claims["iss"] = node_id;
    claims["node_id"] = node_id;
    claims["service_id"] = service_id;
    claims["kid"] = crypto::Sha256Hex(platform_->JoinKey());
    return crypto::SignHs256(header, claims, key.signing_key).value();
  }

  // Joins over REST and returns the service admin token.
  std::string Join(std::string service_id = "kqvt@test1") {
    auto res = Http()->Post("/access/api/v1/registry/join", JoinToken(service_id), "text/plain");
    EXPECT_TRUE(res) << "join failed to connect";
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    return nlohmann::json::parse(res->body).value("token", "");
  }

  // A token the repository manager takes, as the shipping feature asks for it.
  std::string UploadToken(std::string scope = "internal:logshipping:w",
                          std::string audience = "kqdv@*", std::int64_t expires_in = 120) {
    TokenGrant grant;
    grant.subject = "kqvt@test1";
    grant.scope = std::move(scope);
    grant.audience = std::move(audience);
    grant.expires_in = expires_in;
    return platform_->IssueToken(grant).value().access_token;
  }

  static vantora::testing::HttpHeaders Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  vantora::testing::TempDir dir_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace vantora::standin::testing

#endif  // VANTORA_STANDIN_TESTING_PLATFORM_FIXTURE_H_
