/*
 * Keeps one table row for each numbered endpoint and answers look-ups by plain indexing, so the
 * order of the rows is the mapping from number to path. The table is a compile-time constant and
 * needs no lock or set-up.
 */
#include "accessclient/common/endpoints.h"

#include <array>

namespace vantora::accessclient::common {
namespace {

// Row n belongs to enum value n: kEndPointOAuthTokenRevoke is 8 and so must stay the ninth row. A
// row put in the middle shifts all later endpoints without a compile error, and a missing row
// leaves the last entry with an empty path.
constexpr std::array<EndPointInfo, kEndPointCount> kEndPoints = {{
    {"/api/system/gateway/openid/auth/", EndPointBase::kBinMgr, true},
    {"/api/security/auth/login", EndPointBase::kBinMgr, true},
    {"/api/security/access/admin/token", EndPointBase::kBinMgr, true},
    {"/api/system/gateway/openid/info/", EndPointBase::kBinMgr, true},
    {"/api/security/groups", EndPointBase::kBinMgr, true},
    {"/api/system/service_id", EndPointBase::kBinMgr, true},
    {"/api/v1/oauth/token", EndPointBase::kAccess, true},
    {"/api/v1/auth/verify", EndPointBase::kAccess, true},
    {"/api/v1/oauth/token/revoke", EndPointBase::kAccess, true},
    {"/api/v1/cert/root", EndPointBase::kAccess, true},
    {"/api/v1/users", EndPointBase::kAccess, true},
    {"/api/v1/permissions", EndPointBase::kAccess, true},
    {"/api/v1/import/entities", EndPointBase::kAccess, true},
    {"/api/v1/registry", EndPointBase::kAccess, true},
    {"/api/v1/registry/join", EndPointBase::kAccess, true},
    {"/api/v1/groups", EndPointBase::kAccess, true},
    {"/api/v1/system/ping", EndPointBase::kAccess, true},
    {"/api/v1/system/connection_info", EndPointBase::kAccess, true},
    {"/api/v1/registry/certificate/sign", EndPointBase::kAccess, false},
    {"/api/v1/cert/ca", EndPointBase::kAccess, true},
    {"/api/v1/system/readiness", EndPointBase::kAccess, false},
    {"/api/v1/system/liveness", EndPointBase::kAccess, false},
    {"/api/v1/cert/token_trusted_certs", EndPointBase::kAccess, true},
    {"/api/v1/github/dependabot/config", EndPointBase::kAccess, true},
}};

}  // namespace

std::optional<EndPointInfo> EndPointDetails(int endpoint) {
  // The check comes before the cast, which would turn a negative number into a huge index. 23 is
  // the last valid number; 24 and -1 give nothing.
  if (endpoint < 0 || endpoint >= kEndPointCount) return std::nullopt;
  return kEndPoints[static_cast<std::size_t>(endpoint)];
}

}  // namespace vantora::accessclient::common
