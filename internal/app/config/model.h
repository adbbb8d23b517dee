// The service configuration model: the framework's sections plus one
// metrics section per other service of the platform, decoded from the whole
// key space of the system configuration.
#ifndef VANTORA_INTERNAL_APP_CONFIG_MODEL_H_
#define VANTORA_INTERNAL_APP_CONFIG_MODEL_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base-application/config/config.h"
#include "base-application/config/sections.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/sysenv/sysconfig/decode.h"
#include "internal/app/config/sections.h"

namespace vantora::app::config {

// Read by no component of this service; carried so that every copy of the
// model, the support bundle's included, holds the whole configuration.
struct ServiceMetricsConfig {
  bool enabled = false;
  // In the file this may be a YAML list or one text with commas.
  std::vector<std::string> exclude;
  std::int64_t interval_secs = 0;

  // Pairs each key name with its member. The decoder reaches members through this tuple alone, so
  // a new one needs an entry here besides its declaration.
  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Enabled", &ServiceMetricsConfig::enabled),
                      sysconfig::MakeField("Exclude", &ServiceMetricsConfig::exclude),
                      sysconfig::MakeField("IntervalSecs", &ServiceMetricsConfig::interval_secs)};
  }
  // Hands the record to the common formatter, which can know the members only from Fields(); a
  // changed name there alters both the key and the printed text.
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Adds the "metrics" step between a service's key and its values: "relay.metrics.enabled" is read
// through Config::relay, then metrics, then enabled.
struct ServiceSection {
  ServiceMetricsConfig metrics;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Metrics", &ServiceSection::metrics)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Get() and each listener run copy this whole struct, so every new member adds to that cost. A
// default-built one must stay valid, because the holder publishes it before the first decode.
struct Config final : public fw::AppConfig {
  fw::SharedConfig shared;
  VantoraConfig vantora;
  fw::RouterConfig router;
  // The sections from here on share one type; what tells them apart is the name each is given in
  // Fields().
  ServiceSection access;
  ServiceSection depovault;
  ServiceSection relay;
  ServiceSection connect;
  ServiceSection link;
  ServiceSection topology;
  ServiceSection events;
  ServiceSection metadata;
  ServiceSection frontend;
  ServiceSection integration;
  ServiceSection pipelines;
  ServiceSection distribution;
  ServiceSection catalog;
  ServiceSection insight;
  ServiceSection observability;
  ServiceSection notifications;

  // The names are the top-level keys, so a new section needs a member and an entry. A wrong member
  // pointer would still compile among the sections of equal type and fill the wrong one.
  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Shared", &Config::shared),
                      sysconfig::MakeField("Vantora", &Config::vantora),
                      sysconfig::MakeField("Router", &Config::router),
                      sysconfig::MakeField("Access", &Config::access),
                      sysconfig::MakeField("Depovault", &Config::depovault),
                      sysconfig::MakeField("Relay", &Config::relay),
                      sysconfig::MakeField("Connect", &Config::connect),
                      sysconfig::MakeField("Link", &Config::link),
                      sysconfig::MakeField("Topology", &Config::topology),
                      sysconfig::MakeField("Events", &Config::events),
                      sysconfig::MakeField("Metadata", &Config::metadata),
                      sysconfig::MakeField("Frontend", &Config::frontend),
                      sysconfig::MakeField("Integration", &Config::integration),
                      sysconfig::MakeField("Pipelines", &Config::pipelines),
                      sysconfig::MakeField("Distribution", &Config::distribution),
                      sysconfig::MakeField("Catalog", &Config::catalog),
                      sysconfig::MakeField("Insight", &Config::insight),
                      sysconfig::MakeField("Observability", &Config::observability),
                      sysconfig::MakeField("Notifications", &Config::notifications)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }

  // The accessors return copies, so a caller may keep the result after the holder has moved on to
  // a newer model.
  fw::AccessClientConfig AccessClientConfig() const override { return vantora.access_client; }
  std::int64_t GrpcPort() const override { return vantora.grpc_port; }
  std::int64_t HttpPort() const override { return vantora.http_port; }
  fw::LoggingConfig LoggingConfig() const override { return vantora.logging; }
  std::string ListenAddr() const override { return vantora.listen_addr; }
  bool ProfilingEnabled() const override { return vantora.profiling.enabled; }
  fw::RouterConfig RouterConfig() const override { return router; }
  fw::SharedConfig SharedConfig() const override { return shared; }
  // No override: it can be called on a Config only, not through the framework's AppConfig.
  ShippingLogsConfig ShippingLoggingConfig() const { return vantora.shipping; }
};

// The service's own sections of the model that `config` views: the
// application context holds the framework's view of this service's model.
inline VantoraConfig Vantora(const fw::AppConfig& config) {
  // The cast works on a pointer, so another kind of AppConfig gives null here instead of an
  // exception.
  const auto* model = dynamic_cast<const Config*>(&config);
  // In that case the caller gets the initial values, not the defaults table: http_port is 0
  // instead of 8036. Both branches yield a copy.
  return model ? model->vantora : VantoraConfig{};
}

}  // namespace vantora::app::config

#endif  // VANTORA_INTERNAL_APP_CONFIG_MODEL_H_
