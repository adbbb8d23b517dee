#include "commons/pkg/utils/osutil/glibc_heap.h"

#include <malloc.h>

#include <mutex>

namespace vantora::osutil {

// Process-wide by nature: the C library's heap is the process's.
void EnsureGlibcHeapSetUp() {
  static std::once_flag once;
  std::call_once(once, [] { (void)mallinfo2(); });
}

}  // namespace vantora::osutil
