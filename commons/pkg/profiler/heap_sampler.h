// A sample of the process's allocations, for the heap and allocation
// profiles and the live-object figure of the metrics. Allocations are picked
// as points of a Poisson process over the allocated bytes (one point every
// kHeapSampleMeanBytes on average), so a large allocation is nearly always
// seen and a small one rarely, and each picked one stands for
// 1 / (1 - e^(-size / mean)) allocations of its size.
//
// Where it hooks in: in a plain build the program's operator new and delete
// are this layer's, over malloc (C allocations of libraries are not seen);
// under AddressSanitizer or ThreadSanitizer, whose runtime owns operator new
// and malloc, the sanitizer's allocation hooks feed the same sampler and see
// malloc as well.
#ifndef VANTORA_COMMONS_PKG_PROFILER_HEAP_SAMPLER_H_
#define VANTORA_COMMONS_PKG_PROFILER_HEAP_SAMPLER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "commons/pkg/profiler/profile.h"

namespace vantora::profiler {

inline constexpr std::int64_t kHeapSampleMeanBytes = 512 * 1024;

// The figures of one allocating stack, scaled to estimate every allocation.
struct HeapSite {
  Stack stack;  // empty for the sites beyond the kept number, together
  std::int64_t alloc_objects = 0;
  std::int64_t alloc_bytes = 0;
  std::int64_t inuse_objects = 0;
  std::int64_t inuse_bytes = 0;
};

struct HeapSample {
  std::vector<HeapSite> sites;
  // Estimates of what is allocated now, over all sites.
  std::int64_t live_objects = 0;
  std::int64_t live_bytes = 0;
};

// The sample as it stands.
HeapSample SampledHeap();

// How allocations reach the sampler in this build: "operator new" or
// "sanitizer allocation hooks".
std::string_view HeapSamplingSource();

}  // namespace vantora::profiler

#endif  // VANTORA_COMMONS_PKG_PROFILER_HEAP_SAMPLER_H_
