/*
 * Decides for a tenant whether shipping may go ahead, from the Depovault version and from flags of
 * the platform configuration. CheckDepovaultCompatibility repeats IsDepovaultCompatibleOnce until
 * it gets a verdict or the retry policy is used up; the verdict is kept in details_. The flag
 * checks go through FetchFlag, which stores an answer in status_cache_ and falls back to that
 * cache when the platform gives none. IsFileTypeShippingEnabled reads the cache alone, so it sees
 * the last stored answers, or the defaults before there are any.
 */
#include <random>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "internal/app/features/shipping/service_impl.h"

namespace vantora::app::shipping {
namespace {

using baseapp::configservice::Details;
using baseapp::configservice::UsageFlagDetails;

// Built once on first use and deliberately not deleted, so the reference stays valid during
// shutdown too.
const std::vector<std::string>& VersionScopes() {
  static const auto* scopes = new std::vector<std::string>{"api:*", "applied-permissions/admin"};
  return *scopes;
}

// Log shipping is off until the platform turns it on; the other flags are on until it turns them
// off. FetchFlag reads an empty value the same way, so the two must change together.
bool DefaultStatus(std::string_view key) { return key != kLogShippingConfigKey; }

// After ParseSemVer `core` has exactly three numbers ("v7" becomes 7, 0, 0), which the fixed loop
// in Compare relies on. An empty `pre` means a release. Build metadata is dropped, as it has no
// part in the order.
struct SemVer {
  std::vector<std::uint64_t> core;  // major, minor, patch
  std::vector<std::string> pre;
};

bool Numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The parser depends on this to refuse stray dots. The pieces are views into `s` and must not
// outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string_view::npos ? at : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

// "v" major[.minor[.patch]][-pre][+build], numbers without leading zeros.
std::optional<SemVer> ParseSemVer(std::string_view v) {
  if (!v.starts_with('v')) return std::nullopt;
  v.remove_prefix(1);
  // The build part is cut off first because it may contain a dash: in "v1.2.3+a-b" the search
  // below would otherwise take "b" for a pre-release.
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    const std::string_view build = v.substr(plus + 1);
    for (auto id : Split(build, '.')) {
      if (id.empty()) return std::nullopt;
    }
    v = v.substr(0, plus);
  }
  SemVer out;
  std::string_view core = v;
  // Only the first dash separates: "1.0.0-rc-1" has the core 1.0.0 and the single identifier
  // "rc-1".
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    for (auto id : Split(v.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      }
      // "0" and "01a" pass, "01" does not. Compare needs this, since it orders numeric identifiers
      // by their length.
      if (Numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      out.pre.emplace_back(id);
    }
  }
  const auto parts = Split(core, '.');
  if (parts.size() > 3) return std::nullopt;
  for (auto p : parts) {
    // Eighteen digits always fit into 64 bits, so the conversion below cannot throw.
    if (!Numeric(p) || (p.size() > 1 && p[0] == '0') || p.size() > 18) return std::nullopt;
    out.core.push_back(std::stoull(std::string(p)));
  }
  while (out.core.size() < 3) out.core.push_back(0);
  return out;
}

// Returns -1, 0 or 1 by semantic version precedence.
int Compare(const SemVer& a, const SemVer& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // With equal numbers a release ranks above its pre-releases: 2.0.0-rc.1 is below 2.0.0.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = Numeric(a.pre[i]), bn = Numeric(b.pre[i]);
    if (an && bn) {
      // Without leading zeros the longer number is the larger one, so "9" is below "10" with no
      // conversion and no overflow. Numbers of equal length go on to the text comparison, which
      // then orders them correctly.
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters.
      return an ? -1 : 1;
    }
    if (a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
  }
  // The shared identifiers are equal, so the longer list wins: "rc" is below "rc.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace

bool ValidateDepovaultCompatibility(std::string_view version) {
  // A snapshot build is accepted whatever its number, before any parsing.
  if (version.find("SNAPSHOT") != std::string_view::npos) return true;
  std::string v(version);
  if (!v.starts_with('v')) v = "v" + v;
  auto parsed = ParseSemVer(v);
  // A version that cannot be read counts as incompatible, not as an error, so it is not retried.
  if (!parsed) return false;
  // kMinDepovaultVersion has to begin with "v" and parse, because its result is used directly.
  return Compare(*parsed, *ParseSemVer(kMinDepovaultVersion)) >= 0;
}

// In single-tenant mode all contexts share the entry of the empty ID. Set picks the tenant in the
// same way, or its values would not be found here. Looking up with find keeps a read from adding
// an entry.
bool StatusCache::Get(const Context& ctx, std::string_view key) const {
  const multitenant::ID tenant =
      multi_tenant_ ? multitenant::TenantIdFromContext(ctx) : multitenant::ID();
  MutexLock lock(mu_);
  auto t = status_.find(tenant);
  if (t != status_.end()) {
    if (auto k = t->second.find(key); k != t->second.end()) return k->second;
  }
  return DefaultStatus(key);
}

void StatusCache::Set(const Context& ctx, std::string_view key, bool status) {
  const multitenant::ID tenant =
      multi_tenant_ ? multitenant::TenantIdFromContext(ctx) : multitenant::ID();
  MutexLock lock(mu_);
  // Every run sets its flags: the key is made only the first time.
  auto& flags = status_[tenant];
  if (auto k = flags.find(key); k != flags.end()) {
    k->second = status;
  } else {
    flags.emplace(std::string(key), status);
  }
}

// A tenant without a verdict reads as incompatible, which makes the caller query the version.
bool DetailsProvider::IsDepoCompatible(const Context& ctx) const {
  if (!multi_tenant_) return single_.load();
  ReaderMutexLock lock(mu_);
  auto it = tenants_.find(multitenant::TenantIdFromContext(ctx));
  return it != tenants_.end() && it->second;
}

void DetailsProvider::SetDepoCompatible(const Context& ctx, bool compatible) {
  if (!multi_tenant_) {
    single_.store(compatible);
    return;
  }
  WriterMutexLock lock(mu_);
  tenants_[multitenant::TenantIdFromContext(ctx)] = compatible;
}

// The return value is a verdict only while `err` is empty; a set `err` means nothing was settled
// and the caller may try again. The early return leaves `err` as it was, so it must be passed in
// empty.
bool ServiceImpl::IsDepovaultCompatibleOnce(const Context& ctx, std::optional<Error>& err) {
  // A stored yes saves the request. A stored no does not, so an upgraded Depovault is noticed at
  // the next call.
  if (details_.IsDepoCompatible(ctx)) return true;
  // The lambda brings a failed token and a failed version query to the same error handling.
  Result<std::string> version = [&]() -> Result<std::string> {
    auto token = GetTokenForScope(ctx, VersionScopes());
    if (!token)
      return std::unexpected(Errorf("Failed to query depovault version: %s", token.error()));
    return o_.depovault_client->GetVersion(ctx, *token, multi_tenant_enabled_);
  }();
  if (!version) {
    const auto* status = version.error().As<httpclient::HttpStatusError>();
    if (status != nullptr && (status->status_code < 200 || status->status_code > 299)) {
      o_.logger->Warningfc(ctx, "Failed to get Depovault version : %s ", status->message);
    } else {
      o_.logger->Warningfc(ctx, "Unable to query Depovault version for compatibility check : %s",
                           version.error());
    }
    err = version.error();
    return false;
  }
  o_.logger->Debugfc(ctx,
                     "Checking if Vantora is compatible with this Depovault version %s to min "
                     "supported version %s ...",
                     *version, kMinDepovaultVersion);
  const bool valid = ValidateDepovaultCompatibility(*version);
  details_.SetDepoCompatible(ctx, valid);
  if (!valid) {
    o_.logger->Warningfc(ctx,
                         "Vantora is not compatible with Depovault version %s Please upgrade to %s "
                         "or higher. Will not attempt log shipping until then.",
                         *version, kMinDepovaultVersion);
    // Too old a version is an answer, so the error is cleared and the retry loop stops.
    err.reset();
    return false;
  }
  o_.logger->Debugfc(ctx, "Vantora compatible with Depovault version");
  err.reset();
  return true;
}

// Returns the verdict once an attempt settles it, and an error only after giving up. A SaaS
// runtime counts as compatible without a request.
Result<bool> ServiceImpl::CheckDepovaultCompatibility(const Context& ctx) {
  if (o_.config_holder->Current()->shared.runtime.is_saas) return true;
  const RetryPolicy& policy = *o_.retry_policy;
  // One generator per thread, so that concurrent runs need no lock for it.
  thread_local std::mt19937 rng(std::random_device{}());
  const auto start = std::chrono::steady_clock::now();
  auto interval = std::chrono::duration<double, std::milli>(policy.initial_interval);
  std::optional<Error> last;
  // The first attempt is not a retry: max_retries of 3 allows four attempts.
  for (int attempt = 0;; ++attempt) {
    std::optional<Error> err;
    const bool compatible = IsDepovaultCompatibleOnce(ctx, err);
    if (!err) return compatible;  // settled
    last = err;
    if (attempt >= policy.max_retries) break;
    const double r = policy.randomization;
    // With a randomization of 0.5 an interval of 100 ms waits between 50 and 150 ms, which spreads
    // the retries of many tenants.
    std::uniform_real_distribution<double> jitter(1.0 - r, 1.0 + r);
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(interval * jitter(rng));
    // Gives up at once when the wait would end past the limit, rather than sleeping for an attempt
    // that may not run.
    if (std::chrono::steady_clock::now() + wait - start > policy.max_elapsed) break;
    // The wait ends with the run's context, so a stopping tenant is not held.
    if (!ctx.SleepFor(wait)) break;
    // The interval grows without the jitter, up to the cap: 100 ms with a multiplier of 2 and a
    // cap of 300 ms gives 100, 200, 300, 300.
    interval = std::min(interval * policy.multiplier,
                        std::chrono::duration<double, std::milli>(policy.max_interval));
  }
  // An attempt that settled nothing counts as this failure, whatever its
  // own cause (logged by the attempt itself).
  const Error failure = last ? Error("error response from depovault", kGenericError, *last)
                             : Error("error response from depovault");
  o_.logger->Errorfc(ctx, "Failed to get depovault version, err: %+v", failure);
  return std::unexpected(failure);
}

// Failures are not reported to the caller: they are counted, and the last stored status, or the
// default, is returned instead.
bool ServiceImpl::FetchFlag(const Context& ctx, std::string_view key) {
  auto fallback = [&] {
    Collect(ctx, kShippingConfigFetchFailure);
    return status_cache_.Get(ctx, key);
  };
  auto service = o_.platform_config_provider->GetPlConfigService(ctx);
  if (!service) {
    o_.logger->Debugfc(ctx, "Failed to get platform config service: %s", service.error());
    return fallback();
  }
  (*service)->AddFactory(std::string(kLogShippingConfigKey),
                         [] { return std::make_shared<Details>(); });
  (*service)->AddFactory(std::string(kUsageShippingConfigKey),
                         [] { return std::make_shared<UsageFlagDetails>(); });
  (*service)->AddFactory(std::string(kAdoptionConfigKey),
                         [] { return std::make_shared<UsageFlagDetails>(); });
  // A platform that does not answer must not hold the run.
  auto [fetch_ctx, cancel] = WithTimeout(ctx, o_.flag_fetch_timeout);
  auto entity = (*service)->GetConfig(fetch_ctx, std::string(key));
  // Ends the timeout context before either branch can return.
  cancel();
  if (!entity) {
    o_.logger->Debugfc(ctx, "getting config failed with error: %s", entity.error());
    return fallback();
  }
  bool status;
  if (key == kLogShippingConfigKey) {
    // The cast gives null both for an empty value and for a record of another type. Log shipping
    // then stays off, while the usage flags below stay on.
    const auto* d = dynamic_cast<const Details*>(entity->data.get());
    status = d != nullptr && d->enabled;
  } else {
    const auto* d = dynamic_cast<const UsageFlagDetails*>(entity->data.get());
    status = !(d != nullptr && d->disabled);
  }
  // Only a real answer is stored, so a failed fetch cannot overwrite the last known status.
  status_cache_.Set(ctx, key, status);
  return status;
}

bool ServiceImpl::IsLogShippingEnabled(const Context& ctx) {
  if (FetchFlag(ctx, kLogShippingConfigKey)) {
    o_.logger->Debugfc(ctx, "Log Shipping enabled, polling for changes");
    return true;
  }
  o_.logger->Debugfc(ctx, "Log shipping disabled");
  return false;
}

bool ServiceImpl::IsUsageShippingEnabled(const Context& ctx) {
  if (!FetchFlag(ctx, kUsageShippingConfigKey)) {
    o_.logger->Debugfc(ctx, "Usage shipping disabled");
    return false;
  }
  o_.logger->Debugfc(ctx, "Usage Shipping enabled, polling for changes");
  return true;
}

// Works from the cache without asking the platform, so it is cheap enough to call for each file.
bool ServiceImpl::IsFileTypeShippingEnabled(const Context& ctx, std::string_view kind,
                                            const std::string& path) const {
  if (kind == kConsumptionKind) {
    // The text may stand anywhere in the path, folder names included. Such files follow the
    // adoption flag instead of the usage flag.
    if (path.find("usage-metrics") != std::string::npos) {
      return status_cache_.Get(ctx, kAdoptionConfigKey);
    }
    return status_cache_.Get(ctx, kUsageShippingConfigKey);
  }
  return status_cache_.Get(ctx, kLogShippingConfigKey);
}

}  // namespace vantora::app::shipping
