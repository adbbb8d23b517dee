// Helpers for lists kept in an order the caller chooses.
#ifndef VANTORA_COMMONS_PKG_UTILS_SLICEUTIL_SLICEUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_SLICEUTIL_SLICEUTIL_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace vantora::kqsync::sliceutil {

// Inserts `element` before the first entry e for which less(e, element)
// holds. The list must already be split by that comparison into a leading
// run where it is false and a trailing run where it is true.
template <typename E, typename Less>
std::vector<E> InsertOrdered(std::vector<E> list, E element, Less less) {
  std::size_t lo = 0;
  std::size_t hi = list.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (less(list[mid], element)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(lo), std::move(element));
  return list;
}

}  // namespace vantora::kqsync::sliceutil

#endif  // VANTORA_COMMONS_PKG_UTILS_SLICEUTIL_SLICEUTIL_H_
