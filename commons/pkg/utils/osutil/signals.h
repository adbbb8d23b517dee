// Termination signals taken on a task of their own, so that waits can end
// when the process is told to stop.
#ifndef VANTORA_COMMONS_PKG_UTILS_OSUTIL_SIGNALS_H_
#define VANTORA_COMMONS_PKG_UTILS_OSUTIL_SIGNALS_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/sync.h"

namespace vantora::osutil {

// Takes the signals, which the process must block in every thread (the
// command does so before any thread starts). The first one closes Received;
// later ones are taken and ignored, so they neither interrupt a stop nor end
// the process.
class SignalWatcher {
 public:
  virtual ~SignalWatcher() = default;
  virtual const DoneChannel& Received() const = 0;
  // The first signal taken; 0 before.
  virtual int Signal() const = 0;
  // A child of `parent` that is cancelled at the first signal.
  virtual Context Bind(const Context& parent) const = 0;
};

// Starts watching; the watch ends, and its task is joined, with the object.
Result<std::unique_ptr<SignalWatcher>> WatchSignals(const std::vector<int>& signals);

// The signal's name as the platform prints it: "interrupt", "terminated".
std::string SignalName(int signal);

}  // namespace vantora::osutil

#endif  // VANTORA_COMMONS_PKG_UTILS_OSUTIL_SIGNALS_H_
