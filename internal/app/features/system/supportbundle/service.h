// Turns one validated bundle request into one zip file below the service's
// work folder, one bundle at a time.
#ifndef VANTORA_INTERNAL_APP_FEATURES_SYSTEM_SUPPORTBUNDLE_SERVICE_H_
#define VANTORA_INTERNAL_APP_FEATURES_SYSTEM_SUPPORTBUNDLE_SERVICE_H_

#include <memory>
#include <string>
#include <vector>

#include "base-application/access/access.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/supportbundle/supportbundle.h"
#include "commons/pkg/sysenv/home/home.h"
#include "internal/app/config/model.h"
#include "internal/app/validation/validation.h"

namespace vantora::app::system::supportbundle {

namespace sb = ::vantora::supportbundle;

struct BundleSettings {
  std::string name;
  std::string description;
  std::string bundle_id;
  baseapp::access::ServiceId service_id;  // the service the bundle is filed under
  std::string node_id;                    // the node the bundle is filed under
};

// The finished archive. The service builds no other bundle while an archive
// is held, so the file stays as it is until its holder has sent it.
struct BundleArchive {
  std::string path;
  std::shared_ptr<void> hold;
};

class Service {
 public:
  virtual ~Service() = default;
  // Fails at once with "cannot create multiple support bundles
  // simultaneously" while another bundle is built or held.
  virtual Result<BundleArchive> CreateSupportBundle(const Context& ctx,
                                                    const BundleSettings& settings,
                                                    const sb::BundleParameters& params) = 0;
  // Ends a bundle being built, waits (a little) for its work to stop and
  // removes the work folder; later requests are refused.
  virtual void Close() = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// Installs `logger` as the support-bundle library's error logger and the
// configured scrub salt; fails on a salt that is not 16 upper-case hex
// characters. `secrets` are masked wherever they appear in copied logs.
// Removes what a bundle of an earlier run left in the work folder; a bundle
// being built ends when `stop` ends.
Result<ServicePtr> NewService(
    const home::ZorvexServiceHome& home, log::LoggerPtr logger,
    std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info,
    const app::config::Config& config, std::vector<std::string> secrets,
    Context stop = Context::Background());

// Only the service's own logs enter a bundle.
bool FilterLogFiles(std::string_view name);

// The configured secret values of the model: every text under a secret-named
// key, at any depth.
std::vector<std::string> ConfiguredSecrets(const app::config::Config& config);

// The request body check against the built-in schema "support_bundle".
class BundleValidator {
 public:
  BundleValidator(log::LoggerPtr logger, validation::JsonValidatorPtr validator,
                  validation::SchemaPtr schema)
      : logger_(std::move(logger)), validator_(std::move(validator)), schema_(std::move(schema)) {}
  Status ValidateRequest(const Context& ctx, std::string_view body) const {
    return validator_->Validate(ctx, body, schema_);
  }

 private:
  log::LoggerPtr logger_;
  validation::JsonValidatorPtr validator_;
  validation::SchemaPtr schema_;
};

Result<std::shared_ptr<const BundleValidator>> NewJsonValidator(
    log::LoggerPtr logger, validation::JsonValidatorPtr validator);

}  // namespace vantora::app::system::supportbundle

#endif  // VANTORA_INTERNAL_APP_FEATURES_SYSTEM_SUPPORTBUNDLE_SERVICE_H_
