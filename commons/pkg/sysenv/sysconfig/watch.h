// The state a holder shares with its file-watch tasks, and the watch itself.
// Internal to the holder.
#ifndef VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_WATCH_H_
#define VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_WATCH_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/secret_key.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/sysenv/sysconfig/resolvers.h"

namespace vantora::sysconfig {

struct HolderCore {
  // Guards the trees of the file sources (the sources share it).
  std::shared_ptr<SharedMutex> lock = std::make_shared<SharedMutex>();
  log::LoggerPtr logger;
  // Fixed once Load returns.
  std::vector<std::shared_ptr<ValueResolver>> resolvers;
  std::shared_ptr<FileHandler> file_handler;
  KeyMatcherFunc is_secret;
  std::vector<UpdateListenersFunc> update_listeners;
  Mutex master_key_mu;
  crypto::SecretKeyPtr master_key_cache GUARDED_BY(master_key_mu);
  Mutex undecryptable_mu;
  // Key and value of encrypted-looking values already reported as not
  // decrypting.
  std::set<std::string> undecryptable GUARDED_BY(undecryptable_mu);
};

// Polls the file's modification time every interval, in a task of `tasks`,
// until the watch's context ends; on a change, takes the watched keys over
// into every file source of the same path and runs the update listeners.
void StartFileWatch(std::shared_ptr<HolderCore> core, std::string path,
                    const FileWatchConfig& config, TaskGroup& tasks);

}  // namespace vantora::sysconfig

#endif  // VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_WATCH_H_
