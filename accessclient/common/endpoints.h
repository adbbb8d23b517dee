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
  EndPointOpenIdAuth = 0,
  EndPointSecurityLogin = 1,
  EndPointAdminToken = 2,
  EndPointOpenIdInfo = 3,
  EndPointSecurityGroups = 4,
  EndPointServiceId = 5,
  EndPointOAuthToken = 6,
  EndPointAuthVerify = 7,
  EndPointOAuthTokenRevoke = 8,
  EndPointCertRoot = 9,
  EndPointUsers = 10,
  EndPointPermissions = 11,
  EndPointImportEntities = 12,
  EndPointRegistry = 13,
  EndPointRegistryJoin = 14,
  EndPointGroups = 15,
  EndPointSystemPing = 16,
  EndPointConnectionInfo = 17,
  EndPointRegistryCertificateSign = 18,
  EndPointCertCa = 19,
  EndPointSystemReadiness = 20,
  EndPointSystemLiveness = 21,
  EndPointTokenTrustedCerts = 22,
  EndPointDependabotConfig = 23,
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
