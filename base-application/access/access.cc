/*
 * Answers for an absent Access client: asking for a client, starting and parsing a scope return
 * errors, while closing and dropping a cached client do nothing because none is held.
 */
#include "base-application/access/access.h"

namespace vantora::baseapp::access {
namespace {

Error UnavailableError() { return Error("the Access client is not available in this build"); }

class UnavailableProvider : public AccessClientProvider {
 public:
  void Close(const Context&) override {}
  Result<AccessClientPtr> GetAccessClient(const Context&) override {
    return std::unexpected(UnavailableError());
  }
  AccessClientPtr GetServerBypassClient() override { return nullptr; }
  Status OnStart(const Context&) override { return std::unexpected(UnavailableError()); }
  void RemoveClientCache(const Context&, const vantora::multitenant::ID&) override {}
};

}  // namespace

AccessClientProviderPtr NewUnavailableAccessClientProvider() {
  return std::make_shared<UnavailableProvider>();
}

PermissionScopeParser UnavailablePermissionScopeParser() {
  return [](std::string_view text) -> Result<PermissionScope> {
    // The refused text goes into the message, so the text a:b gives "illegal permission scope:
    // a:b; no permission scope parser is installed".
    return std::unexpected(Errorf("illegal permission scope: %s; %s", text,
                                  "no permission scope parser is installed"));
  };
}

}  // namespace vantora::baseapp::access
