// An Access client and a client provider whose services the test sets, for
// the tests of the routes and their authentication steps.
#ifndef VANTORA_BASE_APPLICATION_ACCESS_TESTING_FAKES_H_
#define VANTORA_BASE_APPLICATION_ACCESS_TESTING_FAKES_H_

#include <memory>

#include "base-application/access/access.h"

namespace vantora::baseapp::access::testing {

struct FakeAccessClient : AccessClient {
  std::shared_ptr<AccessAuthService> GetAuthService() override { return auth; }
  std::shared_ptr<SlimTokenService> GetPermissionLessTokenService() override {
    return token_service;
  }
  TokenServiceWrapperPtr GetTokenService() override { return nullptr; }
  Status UnregisterService(const Context&, const UnregisterServiceRequest&) override {
    return OkStatus();
  }
  std::string GetServiceAdminToken() const override { return ""; }
  Status Close() override { return OkStatus(); }

  std::shared_ptr<AccessAuthService> auth;
  std::shared_ptr<SlimTokenService> token_service;
};

// Hands out `client` for every tenant and `bypass` (none unless set) as the
// token-verification client.
struct FakeAccessClientProvider : AccessClientProvider {
  void Close(const Context&) override {}
  Result<AccessClientPtr> GetAccessClient(const Context&) override { return client; }
  AccessClientPtr GetJoinedAccessClient(const Context&) override { return client; }
  AccessClientPtr GetServerBypassClient() override { return bypass; }
  Status OnStart(const Context&) override { return OkStatus(); }
  void RemoveClientCache(const Context&, const vantora::multitenant::ID&) override {}

  std::shared_ptr<FakeAccessClient> client = std::make_shared<FakeAccessClient>();
  AccessClientPtr bypass;
};

}  // namespace vantora::baseapp::access::testing

#endif  // VANTORA_BASE_APPLICATION_ACCESS_TESTING_FAKES_H_
