// A share of an object that many threads read at once (a cached record, a
// verified token's claims), counted on a line of the calling thread's own.
//
// Every copy of a std::shared_ptr writes its object's one count, and with
// std::make_shared that count sits beside the object's first bytes: readers
// on several cores that copy the pointer bounce that line between them, and
// each read of the object waits for it. ThreadShare hands out a pointer to
// the same object whose count belongs to the calling thread: the thread
// keeps one real owner of the object (the only write to its count), and
// every later share is counted on that owner's block instead.
#ifndef VANTORA_COMMONS_PKG_CORE_THREAD_SHARE_H_
#define VANTORA_COMMONS_PKG_CORE_THREAD_SHARE_H_

#include <array>
#include <cstddef>
#include <memory>

namespace vantora {

// The same object as `shared`, or nullptr for nullptr. Each thread keeps its
// owners of the last kThreadShares objects it shared; an owner keeps its
// object alive, so an object found at a remembered address is that object.
// What is shared lives at least until the caller and the thread have both
// let it go.
inline constexpr std::size_t kThreadShares = 16;

template <typename T>
std::shared_ptr<T> ThreadShare(const std::shared_ptr<T>& shared) {
  if (!shared) return nullptr;
  struct Owner {
    const T* object = nullptr;
    std::shared_ptr<T> share;  // counted on the thread's own block
  };
  thread_local std::array<Owner, kThreadShares> owners;
  thread_local std::size_t next_replaced = 0;
  for (Owner& o : owners) {
    if (o.object == shared.get()) return o.share;
  }
  Owner& o = owners[next_replaced];
  next_replaced = (next_replaced + 1) % kThreadShares;
  o.object = shared.get();
  o.share = std::shared_ptr<T>(std::make_shared<std::shared_ptr<T>>(shared), shared.get());
  return o.share;
}

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_THREAD_SHARE_H_
