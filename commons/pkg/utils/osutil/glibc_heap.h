// glibc's heap inspection (mallinfo2, malloc_info, malloc_trim) from many
// threads at once.
#ifndef VANTORA_COMMONS_PKG_UTILS_OSUTIL_GLIBC_HEAP_H_
#define VANTORA_COMMONS_PKG_UTILS_OSUTIL_GLIBC_HEAP_H_

namespace vantora::osutil {

// Call before any of glibc's heap inspection functions. Where malloc is
// served by another allocator (a sanitizer's, a preloaded one), glibc's heap
// is set up by the first such call, without a lock: two first calls at once
// walk a half-made arena and crash. Once set up, glibc locks each arena it
// reads.
void EnsureGlibcHeapSetUp();

}  // namespace vantora::osutil

#endif  // VANTORA_COMMONS_PKG_UTILS_OSUTIL_GLIBC_HEAP_H_
