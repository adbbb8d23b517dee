/*
 * Holds one instance's identity and a table from server kind to listen address, and renders ids
 * and addresses as text. NewHolder moves the identity into a shared holder where it stays const,
 * so the mutex guards just the address table. A lookup finds nothing until SetActualListenAddress
 * has stored that kind.
 */
#include "base-application/nodeinfo/nodeinfo.h"

#include "commons/pkg/core/mutex.h"

namespace vantora::baseapp::nodeinfo {
namespace {

class NodeInfo : public Holder {
 public:
  NodeInfo(nodeinfo::ServiceId service_id, std::string node_id)
      : service_id_(std::move(service_id)), node_id_(std::move(node_id)) {}

  std::string NodeId() const override { return node_id_; }
  nodeinfo::ServiceId ServiceId() const override { return service_id_; }

  std::optional<TcpAddress> GetListenAddress(std::string_view kind) const override {
    MutexLock lock(mu_);
    auto it = listen_addresses_.find(kind);
    if (it == listen_addresses_.end()) return std::nullopt;
    return it->second;
  }

  void SetActualListenAddress(std::string_view kind, TcpAddress address) override {
    MutexLock lock(mu_);
    listen_addresses_.insert_or_assign(std::string(kind), std::move(address));
  }

 private:
  const nodeinfo::ServiceId service_id_;
  const std::string node_id_;
  mutable Mutex mu_;
  // std::less<> lets find take a string_view without building a std::string key.
  std::map<std::string, TcpAddress, std::less<>> listen_addresses_ GUARDED_BY(mu_);
};

}  // namespace

std::string TcpAddress::String() const {
  std::string host = ip;
  if (!zone.empty()) host += "%" + zone;
  // An IPv4 host has no colon and stays bare; ip "fe80::1", zone "eth0", port 80 gives
  // "[fe80::1%eth0]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

void ServiceId::FormatTo(std::string& out, const FormatSpec& spec) const {
  FormatSpec inner;
  inner.verb = spec.verb == 'v' || spec.verb == 's' ? 's' : spec.verb;
  out += '{';
  if (spec.plus) out += "ServiceType:";
  FormatString(out, inner, service_type);
  out += ' ';
  if (spec.plus) out += "InstanceId:";
  FormatString(out, inner, instance_id);
  out += '}';
}

HolderPtr NewHolder(nodeinfo::ServiceId service_id, std::string node_id) {
  return std::make_shared<NodeInfo>(std::move(service_id), std::move(node_id));
}

}  // namespace vantora::baseapp::nodeinfo
