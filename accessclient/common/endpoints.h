// The numbered REST endpoints of the Access service and the header map that
// every REST call of the client fills.
#ifndef VANTORA_ACCESSCLIENT_COMMON_ENDPOINTS_H_
#define VANTORA_ACCESSCLIENT_COMMON_ENDPOINTS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantora::accessclient::common {

// Numbers are part of the client's interface: callers name endpoints by them.
enum EndPointsType : int {
  kEndPointOpenIdAuth = 0,
  kEndPointSecurityLogin = 1,
  kEndPointAdminToken = 2,
  kEndPointOpenIdInfo = 3,
  kEndPointSecurityGroups = 4,
  kEndPointServiceId = 5,
  kEndPointOAuthToken = 6,
  kEndPointAuthVerify = 7,
  kEndPointOAuthTokenRevoke = 8,
  kEndPointCertRoot = 9,
  kEndPointUsers = 10,
  kEndPointPermissions = 11,
  kEndPointImportEntities = 12,
  kEndPointRegistry = 13,
  kEndPointRegistryJoin = 14,
  kEndPointGroups = 15,
  kEndPointSystemPing = 16,
  kEndPointConnectionInfo = 17,
  kEndPointRegistryCertificateSign = 18,
  kEndPointCertCa = 19,
  kEndPointSystemReadiness = 20,
  kEndPointSystemLiveness = 21,
  kEndPointTokenTrustedCerts = 22,
  kEndPointDependabotConfig = 23,
};

inline constexpr int kEndPointCount = 24;

// Where an endpoint lives: below the repository manager's own base URL, or
// below the Access service (which the repository manager also fronts).
enum class EndPointBase { kBinMgr, kAccess };

struct EndPointInfo {
  std::string_view path;
  EndPointBase base;
  // False for the endpoints that are only reachable on Access itself.
  bool via_bin_mgr;
};

// The path and placement of an endpoint; nothing for a number out of range.
std::optional<EndPointInfo> EndPointDetails(int endpoint);

// Header name to one value. Names are compared exactly here; the transport
// puts them into canonical form when it sends them.
using HeaderMap = std::map<std::string, std::string>;

}  // namespace vantora::accessclient::common

#endif  // VANTORA_ACCESSCLIENT_COMMON_ENDPOINTS_H_
