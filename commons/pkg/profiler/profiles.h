// The process's named profiles, as a profiling client asks for them by name:
// "allocs", "block", "goroutine" (the stacks of all threads), "heap",
// "mutex" and "threadcreate".
#ifndef VANTORA_COMMONS_PKG_PROFILER_PROFILES_H_
#define VANTORA_COMMONS_PKG_PROFILER_PROFILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/profiler/profile.h"

namespace vantora::profiler {

inline constexpr ErrorKind kUnknownProfile{"unknown profile"};

// In name order.
const std::vector<std::string>& ProfileNames();
// A one-line description of the named profile.
std::string_view ProfileDescription(std::string_view name);
// How many entries the profile has now (threads, sampled stacks...).
int ProfileCount(std::string_view name);
// The named profile as it stands; "unknown profile: <name>" otherwise.
Result<Profile> LookupProfile(std::string_view name);

// Process-wide sampling settings, kept for the blocking and lock-contention
// profiles: report one event in `fraction`, and blocking events of at least
// `rate` nanoseconds.
void SetMutexProfileFraction(int fraction);
void SetBlockProfileRate(int rate);

// Hands memory that the allocator keeps unused back to the system, before a
// heap profile.
void ReleaseMemory();

}  // namespace vantora::profiler

#endif  // VANTORA_COMMONS_PKG_PROFILER_PROFILES_H_
