// Who this instance is (service id, node id) and where its servers listen.
#ifndef VANTORA_BASE_APPLICATION_NODEINFO_NODEINFO_H_
#define VANTORA_BASE_APPLICATION_NODEINFO_NODEINFO_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commons/pkg/core/format.h"

namespace vantora::baseapp::nodeinfo {

inline constexpr std::string_view kHttpServer = "http";
inline constexpr std::string_view kGrpcServer = "grpc";

// A service's identity: service type "@" instance id.
struct ServiceId {
  std::string service_type;
  std::string instance_id;

  std::string GetFormatName() const { return service_type + "@" + instance_id; }
  bool operator==(const ServiceId&) const = default;
  // %+v prints {ServiceType:x InstanceId:y}; %v the two values in braces.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

// A TCP address: IP, port and IPv6 zone.
struct TcpAddress {
  std::string ip;
  int port = 0;
  std::string zone;

  // "127.0.0.1:8036", "[::1]:8036", "[fe80::1%eth0]:8036".
  std::string String() const;
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    FormatString(out, spec, String());
  }
  bool operator==(const TcpAddress&) const = default;
};

// The narrow view for components that need only the identity.
class ServiceNodeInfoProvider {
 public:
  virtual ~ServiceNodeInfoProvider() = default;
  virtual std::string NodeId() const = 0;
  virtual nodeinfo::ServiceId ServiceId() const = 0;
};

class Holder : public ServiceNodeInfoProvider {
 public:
  virtual std::optional<TcpAddress> GetListenAddress(std::string_view kind) const = 0;
  virtual void SetActualListenAddress(std::string_view kind, TcpAddress address) = 0;
};

using HolderPtr = std::shared_ptr<Holder>;

HolderPtr NewHolder(nodeinfo::ServiceId service_id, std::string node_id);

}  // namespace vantora::baseapp::nodeinfo

#endif  // VANTORA_BASE_APPLICATION_NODEINFO_NODEINFO_H_
