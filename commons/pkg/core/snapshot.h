// A value that threads share whole and that a writer replaces whole (a
// configuration, a logging section, a set of credentials): a reader takes
// the current std::shared_ptr and keeps it as long as it needs, unaffected
// by later replacements.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12 builds that one on a lock
// bit as well, and its load() clears the bit with a relaxed write, so a
// reader's copy of the pointer is not ordered before the next store()
// overwrites it (a data race by the memory model, which ThreadSanitizer
// reports). A mutex held for one pointer copy costs as much and orders both.
#ifndef VANTORA_COMMONS_PKG_CORE_SNAPSHOT_H_
#define VANTORA_COMMONS_PKG_CORE_SNAPSHOT_H_

#include <memory>
#include <utility>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/thread_annotations.h"

namespace vantora {

// Thread-safe.
template <typename T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<T> Load() const {
    MutexLock lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<T> value) {
    {
      MutexLock lock(mu_);
      value_.swap(value);
    }
    // The replaced value, if this was its last holder, is destroyed here,
    // outside the lock.
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_SNAPSHOT_H_
