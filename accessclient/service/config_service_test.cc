/*
 * Checks the configuration service's caching and fallback rules by counting fetches. The fixture
 * hands its services one fake fetcher, which records each requested path and answers with a
 * settable body, and one manual clock, so a test moves time forward and reads from the number of
 * paths whether the cache answered. The later tests leave the fixture: they merge connection
 * settings from provider options and build whole clients to see which kind of TTL value is
 * accepted.
 */
#include "accessclient/service/config_service.h"

#include <gtest/gtest.h>

#include "accessclient/service/access_client.h"
#include "accessclient/testing/fakes.h"

namespace vantora::accessclient::service {
namespace {

using accessclient::testing::CaptureLogger;
using utils::xhttp::CallResult;
using utils::xhttp::Response;

class FakeFetcher final : public ConfigFetcher {
 public:
  // A reset body plays a broken connection: no response and an error. Otherwise the answer is a
  // 200 with the body as it stands, so a test changes the server's answer by assigning `body`
  // between calls.
  CallResult GetConfigFromServer(const Context&, std::string_view path) override {
    paths.emplace_back(path);
    if (!body) return CallResult{nullptr, Error("connection refused")};
    auto r = std::make_shared<Response>();
    r->status_code = 200;
    r->body = *body;
    return CallResult{r, std::nullopt};
  }
  std::optional<std::string> body =
      R"({"token_minimum_revocable_expiry":60,"client_cache_ttl_seconds_global":300})";
  std::vector<std::string> paths;
};

class ConfigServiceTest : public ::testing::Test {
 protected:
  // Services made within one test share the fetcher, the logger and the clock, so recorded paths
  // and logged warnings add up over them.
  std::shared_ptr<ConfigServiceImpl> Service(
      std::optional<LocalConfigMetadata> local = std::nullopt) {
    return std::make_shared<ConfigServiceImpl>(fetcher_, std::chrono::seconds(300), local, logger_,
                                               clock_);
  }
  std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>();
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::now());
};

TEST_F(ConfigServiceTest, SharedConfigIsCachedUntilCleared) {
  auto s = Service();
  EXPECT_EQ(s->GetSharedConfig(Context::Background())->token_revocable_expiry_threshold_seconds,
            60);
  EXPECT_EQ(s->GetClientCacheTTLSeconds(Context::Background()), std::chrono::seconds(300));
  // Two getters ran but only one path was recorded: the TTL is read from the shared configuration
  // that the first call had already fetched.
  EXPECT_EQ(fetcher_->paths, (std::vector<std::string>{"/api/v1/config/shared"}));
  s->ClearCache();
  (void)s->GetSharedConfig(Context::Background());  // only the fetches are counted
  EXPECT_EQ(fetcher_->paths.size(), 2u);
  // One second past the 300 second lifetime, counted from the fetch that followed ClearCache, so
  // the next read must fetch a third time.
  clock_->Advance(std::chrono::seconds(301));
  (void)s->GetSharedConfig(Context::Background());  // only the fetches are counted
  EXPECT_EQ(fetcher_->paths.size(), 3u);
}

TEST_F(ConfigServiceTest, MtlsEntryLivesAsLongAsItSays) {
  auto s = Service();
  // The 5 seconds in the answer rule here, not the 300 given to the constructor. At 4 seconds the
  // entry still answers; at exactly 5 it has expired, so the lifetime excludes its last instant.
  fetcher_->body = R"({"enabled":true,"header_name":"X-C","cache_expiry_secs":5})";
  EXPECT_TRUE(s->GetMtlsConfig(Context::Background())->enabled);
  clock_->Advance(std::chrono::seconds(4));
  (void)s->GetMtlsConfig(Context::Background());  // only the fetches are counted
  EXPECT_EQ(fetcher_->paths.size(), 1u);
  clock_->Advance(std::chrono::seconds(1));
  (void)s->GetMtlsConfig(Context::Background());  // only the fetches are counted
  EXPECT_EQ(fetcher_->paths.size(), 2u);

  // A negative lifetime means the entry does not expire. The read after ClearCache makes the third
  // fetch, and 100 hours later the count is still three.
  fetcher_->body = R"({"cache_expiry_secs":-1})";
  s->ClearCache();
  (void)s->GetMtlsConfig(Context::Background());  // only the fetches are counted
  clock_->Advance(std::chrono::hours(100));
  (void)s->GetMtlsConfig(Context::Background());  // only the fetches are counted
  EXPECT_EQ(fetcher_->paths.size(), 3u);
  EXPECT_EQ(fetcher_->paths.back(), "/api/v1/config/security/authentication/mtls");
}

TEST_F(ConfigServiceTest, TtlFallsBackTo300AndFailuresAreNotCached) {
  auto s = Service();
  // Each failed fetch yields the 300 second fallback and one warning. Two warnings for two calls
  // show that the second call asked again instead of reusing the failure.
  fetcher_->body.reset();
  EXPECT_EQ(s->GetClientCacheTTLSeconds(Context::Background()), std::chrono::seconds(300));
  EXPECT_EQ(s->GetClientCacheTTLSeconds(Context::Background()), std::chrono::seconds(300));
  EXPECT_EQ(logger_->Count("Failed to get shared config: connection refused", log::Level::kWarn),
            2);
  // No ClearCache is needed, as the failures left nothing behind. A zero sent by the server is a
  // real value and does not trigger the fallback to 300.
  fetcher_->body = R"({"client_cache_ttl_seconds_global":0})";
  EXPECT_EQ(s->GetClientCacheTTLSeconds(Context::Background()), std::chrono::seconds(0));
  fetcher_->body = R"({"enabledRealms":["internal","saml"]})";
  EXPECT_EQ(s->GetEnabledRealmsConfig(Context::Background())->enabled_realms.size(), 2u);
  // An array is valid JSON but not a configuration record, so the result is empty. Without
  // ClearCache the realms read just before could still answer.
  fetcher_->body = "[]";
  s->ClearCache();
  EXPECT_FALSE(s->GetEnabledRealmsConfig(Context::Background()));
}

TEST_F(ConfigServiceTest, LocalTtlWins) {
  // A positive local TTL is used as it is, and a local zero turns into 300 seconds. Neither case
  // asks the server, which the empty path list confirms.
  EXPECT_EQ(Service(LocalConfigMetadata{true, std::chrono::seconds(60), false})
                ->GetClientCacheTTLSeconds(Context::Background()),
            std::chrono::seconds(60));
  EXPECT_EQ(Service(LocalConfigMetadata{true, std::chrono::seconds(0), false})
                ->GetClientCacheTTLSeconds(Context::Background()),
            std::chrono::seconds(300));
  EXPECT_TRUE(fetcher_->paths.empty());
}

// As constructed, this provider reports empty texts and a zero size, which the merge treats as not
// set; a test fills in only the members it needs.
class Provider final : public GrpcConfigProvider {
 public:
  std::string GetGrpcInfo() const override { return info; }
  std::optional<models::GrpcKeepaliveConfig> GetGrpcKeepaliveConfig() const override {
    return std::nullopt;
  }
  std::string GetGrpcPrefix() const override { return prefix; }
  std::optional<bool> GetGrpcUseHTTP2() const override { return std::nullopt; }
  std::int64_t GetMaxInboundMessageSize() const override { return size; }
  std::optional<bool> GetUseSharedConnection() const override { return true; }
  std::string info;
  std::string prefix;
  std::int64_t size = 0;
};

TEST(ClientOptionsTest, ConnectionSettings) {
  // std::any matches the exact stored type, so the pointer is converted to the interface type
  // before it goes into an option.
  auto empty = std::make_shared<Provider>();
  auto info =
      MergeConnectionInfoWithOpts({AdditionalOpt{&kAdditionalOptTypeGrpcConfigProvider,
                                                 std::shared_ptr<GrpcConfigProvider>(empty)}},
                                  std::nullopt);
  EXPECT_EQ(info.grpc_info, "127.0.0.1:8046");
  // The default limit is 8 MiB: 8 * 1024 * 1024 = 8388608.
  EXPECT_EQ(info.max_inbound_message_size, 8388608);
  EXPECT_TRUE(info.use_shared_connection);
  EXPECT_FALSE(info.grpc_use_http2);

  auto set = std::make_shared<Provider>();
  set->info = "h:1";
  set->prefix = "p";
  set->size = 10;
  // The second provider's values win over the first one's unset ones, and the last option, which
  // holds a string instead of a provider, is passed over without disturbing them.
  auto merged = MergeConnectionInfoWithOpts(
      {AdditionalOpt{&kAdditionalOptTypeGrpcConfigProvider,
                     std::shared_ptr<GrpcConfigProvider>(empty)},
       AdditionalOpt{&kAdditionalOptTypeGrpcConfigProvider,
                     std::shared_ptr<GrpcConfigProvider>(set)},
       AdditionalOpt{&kAdditionalOptTypeGrpcConfigProvider, std::string("wrong type")}},
      std::nullopt);
  EXPECT_EQ(merged.grpc_info, "h:1");
  EXPECT_EQ(merged.grpc_prefix, "p");
  EXPECT_EQ(merged.max_inbound_message_size, 10);
  EXPECT_EQ(AdditionalOptTypeByName("access_client_logger"), &kAdditionalOptTypeLogger);
  // Lookup by name does not know every option type: this name belongs to
  // kAdditionalOptTypeRequestLogger and still gives null.
  EXPECT_EQ(AdditionalOptTypeByName("request-logger"), nullptr);
}

TEST(ClientOptionsTest, CacheTtlOnlyAsPlainInteger) {
  auto executor = utils::join::DefaultJoinWithCredentials(
      utils::credentials::NewCredentialsService("", "http://127.0.0.1:9/access", ""), nullptr);
  // Builds a client for one option value, reads the TTL while the client is open and closes it
  // before returning.
  auto ttl = [&](std::any value) {
    auto client = NewAccessClientWithJoinExecutor(
        Context::Background(), models::DefaultRequestHeaderSupplier(), executor,
        std::make_shared<CaptureLogger>(),
        {AdditionalOpt{&kAdditionalOptTypeCacheTtlValueSeconds, std::move(value)}});
    auto d = client->GetConfigService()->GetClientCacheTTLSeconds(Context::Background());
    (void)client->Close();  // clean-up only
    return d;
  };
  EXPECT_EQ(ttl(60), std::chrono::seconds(60));
  // Not a plain integer: the shared configuration (unreachable here) decides.
  EXPECT_EQ(ttl(std::int64_t{60}), std::chrono::seconds(300));
  // A whole number held as a double is refused too, because the held type counts and not the
  // value.
  EXPECT_EQ(ttl(60.0), std::chrono::seconds(300));
}

}  // namespace
}  // namespace vantora::accessclient::service
