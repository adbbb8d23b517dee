// An output that keeps what it was given, for the tests of the log package
// and of its users.
#ifndef VANTORA_COMMONS_PKG_LOG_TESTING_MEMORY_OUTPUT_H_
#define VANTORA_COMMONS_PKG_LOG_TESTING_MEMORY_OUTPUT_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/log/output.h"

namespace vantora::log {

class MemoryOutput : public Output {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fail_) return std::unexpected(Error("output broken"));
    writes_.emplace_back(data);
    return OkStatus();
  }

  // Every write so far, in order.
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }
  void SetFailing(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;  // guards writes_, fail_
  std::vector<std::string> writes_;
  bool fail_ = false;
};

}  // namespace vantora::log

#endif  // VANTORA_COMMONS_PKG_LOG_TESTING_MEMORY_OUTPUT_H_
