// Stack sampling of this process: a CPU profile by SIGPROF every 10 ms of
// process CPU time, and the stacks of all threads by a signal to each.
#ifndef VANTORA_COMMONS_PKG_PROFILER_SAMPLING_H_
#define VANTORA_COMMONS_PKG_PROFILER_SAMPLING_H_

#include <chrono>
#include <string>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/profiler/profile.h"

namespace vantora::profiler {

inline constexpr int kCpuSamplingHz = 100;

// Starts sampling; fails with "cpu profiling already in use" while another
// CPU profile runs.
Status StartCpuProfile();
// Stops sampling and gives what was sampled since the start ("samples/count"
// and "cpu/nanoseconds"). Without a running profile: an empty profile.
Profile StopCpuProfile();

struct ThreadStack {
  int tid = 0;
  std::string name;
  Stack stack;
  bool captured = false;  // false when the thread did not answer in time
};

// Every thread of the process with its name, without stacks.
std::vector<ThreadStack> ListThreads();

// The stack of every thread of the process, the calling one included, in
// thread-id order. A thread that does not answer within `timeout` (it may
// block the signal) is listed without a stack.
std::vector<ThreadStack> AllThreadStacks(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

}  // namespace vantora::profiler

#endif  // VANTORA_COMMONS_PKG_PROFILER_SAMPLING_H_
