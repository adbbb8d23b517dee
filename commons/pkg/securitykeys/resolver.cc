/*
 * Decides at start-up whether the master and join keys are usable, retrying while they are merely
 * missing. Resolve reads the multi-tenant flag and, in single-tenant mode, runs an attempt about
 * once a second until both keys are settled or the time-out ends the wait. Attempts record their
 * findings in a shared WaitState, and the final result is read from there, not from the retry
 * helper. The master key is settled first, since the join key is not read without a usable one.
 */
#include "commons/pkg/securitykeys/resolver.h"

#include <optional>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/utils/jobutil/jobutil.h"

namespace vantora::securitykeys {
namespace {

constexpr std::string_view kMultiTenantKey = "shared.multiTenant.enabled";

// What is known of one key; read by the waiting task while an attempt may
// still be writing it.
class KeyResolution {
 public:
  // Both values change under one lock. (false, none) is the state before an attempt, (false,
  // error) a missing key, (true, error) one that is there but unusable, and (true, none) a good
  // key.
  void Set(bool resolved, std::optional<Error> err) {
    WriterMutexLock lock(mu_);
    resolved_ = resolved;
    err_ = std::move(err);
  }
  bool Resolved() const {
    ReaderMutexLock lock(mu_);
    return resolved_;
  }
  std::optional<Error> GetErr() const {
    ReaderMutexLock lock(mu_);
    return err_;
  }

 private:
  mutable SharedMutex mu_;
  bool resolved_ GUARDED_BY(mu_) = false;  // found, whether usable or not
  std::optional<Error> err_ GUARDED_BY(mu_);
};

struct WaitState {
  KeyResolution master;
  KeyResolution join;
  std::chrono::system_clock::time_point start;
};

// Only these exact spellings count: "yes" or "tRUE" gives nullopt, which Resolve reports as an
// error instead of taking it for false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

class ResolverImpl final : public Resolver {
 public:
  explicit ResolverImpl(ResolverOptions options) : options_(std::move(options)) {}

  Status Resolve(const Context& ctx,
                 std::shared_ptr<const sysconfig::Holder> config) const override {
    // An absent flag means single-tenant, so the keys are then required.
    const std::string flag = config->GetStringOrDefault(kMultiTenantKey, "false");
    const auto multi_tenant = ParseBool(flag);
    if (!multi_tenant) {
      return std::unexpected(Errorf("failed parsing key %s: %v", kMultiTenantKey,
                                    Format("parsing %q: invalid syntax", flag)));
    }
    if (*multi_tenant) {
      options_.logger->Debugfc(ctx, "Skipping keys resolution in multi tenant environment");
      return OkStatus();
    }
    auto [master_err, join_err] = ResolveWithLogs(ctx, std::move(config));
    // The master error goes first: whenever it is set, the join key's error is only the consequent
    // "master key required".
    if (master_err) return std::unexpected(Errorf("Failed resolving master key: %w", *master_err));
    if (join_err) {
      return std::unexpected(Errorf("Cluster join: Failed resolving join key: %w", *join_err));
    }
    return OkStatus();
  }

 private:
  std::pair<std::optional<Error>, std::optional<Error>> ResolveWithLogs(
      const Context& ctx, std::shared_ptr<const sysconfig::Holder> config) const {
    auto [wait_ctx, cancel] =
        WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(options_.timeout));
    const std::string timeout_text = FormatDuration(options_.timeout);
    options_.logger->Debugfc(ctx, "Resolving master key with %s timeout", timeout_text);
    options_.logger->Debugfc(ctx, "Cluster join: Resolving join key with %s timeout", timeout_text);
    auto state = std::make_shared<WaitState>();
    state->start = options_.clock->Now();
    // The attempt owns or shares all it touches, because it may still be running when the wait is
    // over and this function has returned.
    jobutil::AttemptFunc<bool> attempt = [state, config, options = options_,
                                          timeout_text](const Context& c) -> Result<bool> {
      return Attempt(c, *state, *config, options, timeout_text);
    };
    // With a time-out of zero or less the wait has ended already: no
    // attempt, no error stored, success.
    if (options_.timeout > std::chrono::nanoseconds::zero()) {
      // The outcome is read from the key states below.
      (void)jobutil::RetryWithContext<bool>(wait_ctx, options_.logger, "Resolve Security Keys",
                                            std::chrono::seconds(1), attempt);
    }
    cancel();
    return {state->master.GetErr(), state->join.GetErr()};
  }

  static Result<bool> Attempt(const Context& ctx, WaitState& state, const sysconfig::Holder& config,
                              const ResolverOptions& options, const std::string& timeout_text) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(options.clock->Now() - state.start)
            .count();
    // Whole seconds, rounded down: 5.9 s counts as 5 and is due, 0.4 s counts as 0 and is not.
    // With an attempt each second this logs about every five seconds.
    const bool due = elapsed > 0 && elapsed % 5 == 0;
    if (!state.master.Resolved()) {
      auto key = config.GetMasterKey();
      // False only for a key that is not there. Any other error leaves it true, which settles the
      // key and ends its retries.
      bool found = true;
      std::optional<Error> err;
      if (!key) {
        err = key.error();
        if (sysconfig::IsKeyNotFoundError(key.error(), sysconfig::kMasterKeyKey)) {
          found = false;
          if (due) {
            options.logger->Infofc(ctx,
                                   "Master key is missing. Pending for %d seconds with %s timeout",
                                   elapsed, timeout_text);
          }
        }
      }
      // Must come before the join key's part, which reads this state to decide whether it may go
      // on.
      state.master.Set(found, err);
      if (found && !err) options.logger->Debugfc(ctx, "Master key resolved successfully");
    }
    // The join key is marked resolved only once the master key is, so a settled join key never has
    // to be looked at again.
    if (!state.join.Resolved()) {
      if (state.master.GetErr()) {
        // A master key that is there but unusable does not mend itself by
        // waiting: the wait ends now and reports it. A missing one may
        // still come.
        state.join.Set(state.master.Resolved(), Error("master key required"));
      } else {
        auto key = config.GetJoinKey();
        bool found = true;
        std::optional<Error> err;
        if (!key) {
          err = key.error();
          if (sysconfig::IsKeyNotFoundError(key.error(), sysconfig::kJoinKeyKey)) {
            found = false;
            if (due) {
              options.logger->Infofc(
                  ctx, "Cluster join: Join key is missing. Pending for %d seconds with %s timeout",
                  elapsed, timeout_text);
            }
          }
        } else if (options.join_key_encoding_checker) {
          if (auto st = options.join_key_encoding_checker(*key); !st) {
            // found stays true, so a malformed join key ends the wait at once instead of being
            // retried until the time-out.
            err = Errorf("Corrupted join key: %w", st.error());
          }
        }
        state.join.Set(found, err);
        if (found && !err)
          options.logger->Debugfc(ctx, "Cluster join: Join key resolved successfully");
      }
    }
    if (state.master.Resolved() && state.join.Resolved()) return true;
    // Serves only to make the helper try again; the caller of Resolve never sees this text.
    return std::unexpected(Error("this error triggers a retry"));
  }

  // Not changed after construction, and each Resolve makes its own WaitState, so calls share no
  // key state.
  const ResolverOptions options_;
};

}  // namespace

Status CheckHexEncoding(std::string_view join_key) {
  // Only the outcome of decoding matters; the bytes are dropped. "not hex" fails at offset 0, on
  // the "n".
  auto bytes = crypto::HexDecode(join_key);
  if (!bytes) return std::unexpected(bytes.error());
  return OkStatus();
}

Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ResolverOptions& o) { o.timeout = timeout; };
}
Option WithLogger(log::LoggerPtr logger) {
  // The setter copies the captured pointer rather than moving it, so one Option can be applied to
  // several resolvers.
  return [logger = std::move(logger)](ResolverOptions& o) { o.logger = logger; };
}
Option WithJoinKeyEncodingChecker(JoinKeyEncodingChecker checker) {
  return
      [checker = std::move(checker)](ResolverOptions& o) { o.join_key_encoding_checker = checker; };
}
Option WithClock(std::shared_ptr<const Clock> clock) {
  return [clock = std::move(clock)](ResolverOptions& o) { o.clock = clock; };
}

std::unique_ptr<Resolver> NewResolver(const std::vector<Option>& options) {
  ResolverOptions o;
  // Applied in order, so a later option overrides an earlier one. The defaults are filled in
  // afterwards, which also covers a null logger or clock passed explicitly. A missing join key
  // checker stays empty and is skipped in Attempt.
  for (const auto& option : options) option(o);
  if (!o.logger) o.logger = log::NilLogger();
  if (!o.clock) o.clock = RealClock();
  return std::make_unique<ResolverImpl>(std::move(o));
}

}  // namespace vantora::securitykeys
