// Bearer-token verifications per second through the Access client, against
// the platform stand-in on a loopback port.
#include <benchmark/benchmark.h>

#include <memory>

#include "accessclient/testing/standin_client.h"
#include "commons/pkg/log/logger.h"
#include "standin/platform.h"

namespace {

using vantora::Context;
namespace service = vantora::accessclient::service;
namespace models = vantora::accessclient::models;

struct Setup {
  std::unique_ptr<vantora::standin::Platform> platform;
  service::AccessClientPtr client;
  std::string token;           // for this service, not revocable
  std::string other_audience;  // decided by the Access service
};

Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup();
    vantora::standin::Options options;
    options.token_minimum_revocable_expiry = -1;
    s->platform = std::move(vantora::standin::Platform::Start(options).value());
    s->client = vantora::accessclient::testing::JoinedClient(
                    *s->platform, vantora::log::NilLogger(), "kqvt@bench")
                    .value();
    vantora::standin::TokenGrant grant;
    grant.subject = "users/alice";
    grant.scope = "applied-permissions/user";
    grant.audience = "kqvt@bench";
    grant.expires_in = 3600;
    s->token = s->platform->IssueToken(grant).value().access_token;
    grant.audience = "kqother@x";
    s->other_audience = s->platform->IssueToken(grant).value().access_token;
    return s;
  }();
  return *setup;
}

const models::ServiceId kSelf{"kqvt", "bench"};

// The usual path: the root key is cached, nothing is asked over the network.
void BM_VerifyTokenRootKeyCached(benchmark::State& state) {
  Setup& s = Shared();
  auto tokens = s.client->GetPermissionLessTokenService();
  for (auto _ : state) {
    auto out = tokens->VerifyToken(Context::Background(), s.token, kSelf);
    if (!out.result || out.result->IsInvalid()) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyTokenRootKeyCached)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The root key forgotten before every verification (as after a re-join): each
// one fetches the root certificate over REST first.
void BM_VerifyTokenRootKeyUncached(benchmark::State& state) {
  Setup& s = Shared();
  auto tokens = s.client->GetPermissionLessTokenService();
  for (auto _ : state) {
    s.client->ResetCertificate();
    auto out = tokens->VerifyToken(Context::Background(), s.token, kSelf);
    if (!out.result || out.result->IsInvalid()) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyTokenRootKeyUncached)->UseRealTime();

// A token for another audience: the Access service is asked over gRPC.
void BM_VerifyTokenServerFallback(benchmark::State& state) {
  Setup& s = Shared();
  auto tokens = s.client->GetPermissionLessTokenService();
  for (auto _ : state) {
    auto out = tokens->VerifyToken(Context::Background(), s.other_audience, kSelf);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyTokenServerFallback)->UseRealTime();

}  // namespace
