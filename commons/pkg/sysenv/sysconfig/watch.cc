/*
 * Polls a configuration file's modification time from a background task and carries selected
 * changes into the running holder. When the time moves forward, the file is parsed into a separate
 * resolver, the updatable keys are copied to or deleted from the holder's resolvers for that path,
 * and then the update listeners run. Failures are logged and the watch goes on; it ends when the
 * context in the watch configuration is done.
 */
#include "commons/pkg/sysenv/sysconfig/watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/timeutil/timeutil.h"

namespace vantora::sysconfig {
namespace {

// A modification time with its nanoseconds.
struct ModTime {
  // Member order matters: the defaulted comparison looks at sec first and at nsec only on a tie,
  // so {5, 900} is earlier than {6, 0}.
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  auto operator<=>(const ModTime&) const = default;
};

enum class StatResult { kOk, kNotFound, kFailed };

// Sets out only on kOk and error only on kFailed. A missing file is a result of its own so that
// callers can pass over it without logging.
StatResult StatFile(const std::string& path, ModTime& out, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    out = ModTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    return StatResult::kOk;
  }
  if (errno == ENOENT) return StatResult::kNotFound;
  error = Format("stat %s: %s", path, std::string(std::strerror(errno)));
  return StatResult::kFailed;
}

// The local time as "2006-01-02 15:04:05.123456789 +0200 CEST", trailing
// zeros of the fraction dropped.
std::string FormatModTime(const ModTime& t) {
  const std::chrono::system_clock::time_point when(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.sec) + std::chrono::nanoseconds(t.nsec)));
  return timeutil::FormatTime(when, timeutil::kTimeString, timeutil::Zone::kLocal);
}

void ApplyValueChange(const HolderCore& core, ConfigFileResolver& target,
                      const ConfigFileResolver& fresh, const std::string& key) {
  const Context bg = Context::Background();
  const ConfigValue v = fresh.GetValue(key);
  // A key the fresh file does not answer is removed from the target, so dropping a listed key from
  // the file takes effect as well. A failure here is only logged, and the caller goes on with its
  // next key.
  if (!v.Found()) {
    if (auto st = target.Delete(key); !st) {
      core.logger->Debugfc(bg, "Config file parameter %v update failed: %+v", key, st.error());
    }
    return;
  }
  if (auto st = target.SetValue(key, v.value); !st) {
    core.logger->Debugfc(bg, "Config file parameter %v update from %s failed: %+v", key,
                         fresh.String(), st.error());
    return;
  }
  core.logger->Debugfc(bg, "Config file parameter %v is updated from %s", key, fresh.String());
}

void ApplyMultiValueChange(const HolderCore& core, ConfigFileResolver& target,
                           const ConfigFileResolver& fresh, const std::string& pattern) {
  // The pattern must end in "*", which the caller has checked; an empty one would underflow the
  // length. What remains is a plain text prefix: "a.b*" covers a.b.c and also a.bc, and "*" alone
  // covers every key.
  const std::string prefix = pattern.substr(0, pattern.size() - 1);
  std::set<std::string> taken;
  for (const std::string& key : fresh.Keys()) {
    if (!key.starts_with(prefix)) continue;
    ApplyValueChange(core, target, fresh, key);
    taken.insert(key);
  }
  // The target is shared with the holder, which may be writing it.
  for (const std::string& key : target.Keys()) {
    if (!key.starts_with(prefix) || taken.contains(key)) continue;
    if (auto st = target.Delete(key); !st) {
      core.logger->Debugfc(Context::Background(), "Config file parameter %v update failed: %+v",
                           key, st.error());
    }
  }
}

void HandleConfigFileChanges(const HolderCore& core, const std::string& path,
                             const FileWatchConfig& config) {
  const Context& ctx = config.context;
  // Read aside with a lock of its own: a file that does not parse changes
  // nothing, so the last good values stay in force.
  ConfigFileResolver fresh(std::make_shared<SharedMutex>(), path, core.logger);
  if (auto st = fresh.Init(ctx); !st) {
    core.logger->Errorfc(ctx, "Failed to reload resolvers, err: %v", st.error());
    return;
  }
  for (const auto& resolver : core.resolvers) {
    auto* file = dynamic_cast<ConfigFileResolver*>(resolver.get());
    // The cast gives null for the environment and default sources. Paths are compared as text, and
    // the loop does not stop at the first match.
    if (file == nullptr || file->path() != path) continue;
    // Changes to keys outside this list are not carried over, even though the fresh tree contains
    // them.
    for (const std::string& key : config.updatable_keys) {
      if (key.ends_with("*")) {
        ApplyMultiValueChange(core, *file, fresh, key);
      } else {
        ApplyValueChange(core, *file, fresh, key);
      }
    }
  }
  // Runs once the keys have been applied, so listeners see the new values, and also when no listed
  // key differed. A failing listener does not keep the later ones from running.
  for (const auto& listener : core.update_listeners) {
    if (auto st = listener(); !st) {
      core.logger->Errorfc(ctx, "Failed to execute update listener func, err: %v", st.error());
    }
  }
}

}  // namespace

void StartFileWatch(std::shared_ptr<HolderCore> core, std::string path,
                    const FileWatchConfig& config, TaskGroup& tasks) {
  // Taken before the task starts, so a later modification time is measured against the state at
  // this call. If the file is missing or cannot be read, last stays zero and the file counts as
  // changed when it first appears.
  ModTime last;
  std::string error;
  if (StatFile(path, last, error) == StatResult::kFailed) {
    core->logger->Errorfc(config.context, "Failed to read file info, err: %v", error);
  }
  // The task owns what it uses: its share of core keeps the holder's state alive, and config is
  // copied because the caller's reference may not outlive this call. The lambda is mutable so that
  // last can advance between rounds.
  tasks.Go("config-file-watch",
           [core = std::move(core), path = std::move(path), config, last]() mutable {
             const Context& ctx = config.context;
             // Waits before looking, so the first check comes one interval after the start. The
             // wait is on the context's end, which also stops the loop.
             while (!ctx.Done().WaitFor(config.polling_interval)) {
               ModTime now;
               std::string err;
               switch (StatFile(path, now, err)) {
                 case StatResult::kNotFound:
                   // Nothing is applied and last is kept: the values in memory stay, and a file
                   // put back later is picked up if its time is newer.
                   break;
                 case StatResult::kFailed:
                   core->logger->Errorfc(ctx, "Failed to read file info, err: %v", err);
                   break;
                 case StatResult::kOk:
                   // Strictly newer: with last at 100 s, a file replaced by one stamped 90 s is
                   // not reloaded.
                   if (now > last) {
                     core->logger->Infofc(ctx, "Config file %s has been changed at %v", path,
                                          FormatModTime(now));
                     HandleConfigFileChanges(*core, path, config);
                     // Advanced even when the handling failed: a broken file is read
                     // again only once it changes again.
                     last = now;
                   }
                   break;
               }
               // Called after each round, whatever the outcome, and only after any reload has
               // finished.
               if (config.on_poll) config.on_poll();
             }
             core->logger->Debugfc(ctx, "Watcher config changes stopped gracefully");
           });
}

}  // namespace vantora::sysconfig
