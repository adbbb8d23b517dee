// Logins per second through the Access client's authentication service,
// with the verification cache warm and with it bypassed, beside the bare
// token verification they rest on (the baseline); and permission decisions
// per second for a logged-in principal, by token pattern and by the ACL.
#include <benchmark/benchmark.h>

#include <memory>

#include "accessclient/service/access_client.h"
#include "accessclient/service/bootstrap.h"
#include "accessclient/testing/standin_client.h"
#include "commons/pkg/log/logger.h"
#include "standin/platform.h"

namespace {

using vantora::Context;
namespace service = vantora::accessclient::service;
namespace models = vantora::accessclient::models;
namespace permissions = vantora::accessclient::permissions;

struct Setup {
  std::unique_ptr<vantora::standin::Platform> platform;
  service::AccessClientPtr client;
  std::string service_token;  // a service's token with a scope pattern
  std::string user_token;     // a user's token, decided by the ACL
};

Setup& Shared() {
  // Built on the first call. Initialization of a function's static is thread-safe, so in the runs
  // with several threads the others wait for the one that builds it. It is kept until the process
  // ends.
  static Setup* setup = [] {
    auto* s = new Setup();
    vantora::standin::Options options;
    options.token_minimum_revocable_expiry = -1;
    s->platform = std::move(vantora::standin::Platform::Start(options).value());
    s->client = vantora::accessclient::testing::JoinedClient(
                    *s->platform, vantora::log::NilLogger(), "kqvt@bench")
                    .value();
    (void)s->platform->PutUser({{"username", "alice"}, {"groups", {"dev"}}});
    (void)s->platform->PutGroup({{"group_name", "dev"}});
    (void)s->platform->PutPermission({{"name", "metrics"},
                                      {"resource_type", "system"},
                                      {"custom_data", R"({"repoKeys":["application-metrics"]})"},
                                      {"actions", {{"groups", {{"dev", {"r"}}}}}}});
    vantora::standin::TokenGrant grant;
    grant.subject = "kqvt@peer";
    grant.scope = "system:application-metrics:r";
    // The grant is reused below, so both tokens carry this audience, whose wildcard covers the
    // "kqvt@bench" the logins ask for.
    grant.audience = "kqvt@*";
    s->service_token = s->platform->IssueToken(grant).value().access_token;
    // This scope names no resource. The right comes from the records put above: alice is in group
    // dev, and the permission "metrics" gives dev "r" on application-metrics.
    grant.subject = "users/alice";
    grant.scope = "applied-permissions/user";
    s->user_token = s->platform->IssueToken(grant).value().access_token;
    return s;
  }();
  return *setup;
}

// Verifies the same service token that the login benchmarks use, so the gap to BM_LoginUncached is
// what a login adds to the verification.
void BM_BaselineVerifyToken(benchmark::State& state) {
  auto& s = Shared();
  auto tokens = s.client->GetPermissionLessTokenService();
  const models::ServiceId id{"kqvt", "bench"};
  for (auto _ : state) {
    auto outcome = tokens->VerifyToken(Context::Background(), s.service_token, id);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineVerifyToken);

// The header is the same each time, so after the first login the others are answered from the
// cache. Wall time is used so that the rates for 1, 2 and 4 threads can be compared.
void BM_LoginCached(benchmark::State& state) {
  auto& s = Shared();
  auto auth = s.client->GetAuthService();
  const std::string header = "Bearer " + s.service_token;
  for (auto _ : state) {
    auto p = auth->LoginByAuthHeader(Context::Background(), header, "kqvt@bench");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginCached)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_LoginUncached(benchmark::State& state) {
  auto& s = Shared();
  // A lifetime of one nanosecond: every login verifies the token again.
  auto auth = s.client->GetAuthServiceWithCacheTimeout(std::chrono::nanoseconds(1));
  const std::string header = "Bearer " + s.service_token;
  for (auto _ : state) {
    auto p = auth->LoginByAuthHeader(Context::Background(), header, "kqvt@bench");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginUncached);

// Each thread logs in itself, as each request carries its own principal.
void Decide(benchmark::State& state, const std::string& token) {
  auto& s = Shared();
  // Login and scope parsing stay outside the timed loop, so the figure covers PrincipalCanDo
  // alone.
  auto auth = s.client->GetAuthService();
  auto principal =
      auth->LoginByAuthHeader(Context::Background(), "Bearer " + token, "kqvt@bench").value();
  const auto scope = permissions::PermissionScopeFromString("system:application-metrics:r").value();
  // Checks one decision before timing, so that a wrong setup shows as an error and the speed of a
  // refusal is not reported as that of a grant.
  if (!auth->PrincipalCanDo(Context::Background(), principal, scope).value()) {
    state.SkipWithError("not allowed");
    return;
  }
  for (auto _ : state) {
    auto allowed = auth->PrincipalCanDo(Context::Background(), principal, scope);
    benchmark::DoNotOptimize(allowed);
  }
  state.SetItemsProcessed(state.iterations());
}

// The scope asked for, "system:application-metrics:r", is the very pattern this token carries, so
// the token itself grants it.
void BM_PrincipalCanDoByTokenPattern(benchmark::State& state) {
  Decide(state, Shared().service_token);
}
BENCHMARK(BM_PrincipalCanDoByTokenPattern)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Asks for the same scope as the token pattern benchmark, so the two figures differ by the way the
// decision is reached.
void BM_PrincipalCanDoByAcl(benchmark::State& state) { Decide(state, Shared().user_token); }
BENCHMARK(BM_PrincipalCanDoByAcl)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
