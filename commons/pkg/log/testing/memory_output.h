// An output that keeps what it was given, for the tests of the log package
// and of its users.
#ifndef VANTORA_COMMONS_PKG_LOG_TESTING_MEMORY_OUTPUT_H_
#define VANTORA_COMMONS_PKG_LOG_TESTING_MEMORY_OUTPUT_H_

#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/output.h"

namespace vantora::log::testing {

class MemoryOutput : public Output {
 public:
  Status Write(std::string_view data) override {
    MutexLock lock(mu_);
    if (fail_) return std::unexpected(Error("output broken"));
    writes_.emplace_back(data);
    return OkStatus();
  }

  // Every write so far, in order.
  std::vector<std::string> Writes() const {
    MutexLock lock(mu_);
    return writes_;
  }
  std::string Text() const {
    MutexLock lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  void Clear() {
    MutexLock lock(mu_);
    writes_.clear();
  }
  void SetFailing(bool fail) {
    MutexLock lock(mu_);
    fail_ = fail;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

}  // namespace vantora::log::testing

#endif  // VANTORA_COMMONS_PKG_LOG_TESTING_MEMORY_OUTPUT_H_
