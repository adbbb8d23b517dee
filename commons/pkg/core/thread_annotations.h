// The compiler's thread-safety annotations: with clang and -Wthread-safety a
// member read without the lock that guards it fails the build; other
// compilers ignore them.
#ifndef VANTORA_COMMONS_PKG_CORE_THREAD_ANNOTATIONS_H_
#define VANTORA_COMMONS_PKG_CORE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VANTORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTORA_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
// Each name from here on is defined only if still free, so a header included earlier that defines
// the same name keeps its meaning.
#define CAPABILITY(x) VANTORA_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY VANTORA_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) VANTORA_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
// Guards what the pointer points to; the pointer itself may be read without the lock unless
// GUARDED_BY is added too.
#define PT_GUARDED_BY(x) VANTORA_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef REQUIRES
// The caller must hold the lock on entry, and it is still held on return.
#define REQUIRES(...) VANTORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) VANTORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) VANTORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) VANTORA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) VANTORA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) VANTORA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
#ifndef ASSERT_SHARED_CAPABILITY
#define ASSERT_SHARED_CAPABILITY(x) VANTORA_THREAD_ANNOTATION(assert_shared_capability(x))
#endif
#ifndef RETURN_CAPABILITY
// For a getter that returns a reference to a lock, so that locking through the getter counts as
// locking x.
#define RETURN_CAPABILITY(x) VANTORA_THREAD_ANNOTATION(lock_returned(x))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) VANTORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) VANTORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
// The first argument is the return value that means success, as in TRY_ACQUIRE(true, mu).
#define TRY_ACQUIRE(...) VANTORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
// For functions that take the lock themselves: a caller already holding a non-recursive mutex
// would deadlock.
#define EXCLUDES(...) VANTORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) VANTORA_THREAD_ANNOTATION(assert_capability(x))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
// Switches off the checks inside the function's body; callers are still held to its other
// annotations.
#define NO_THREAD_SAFETY_ANALYSIS VANTORA_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

#endif  // VANTORA_COMMONS_PKG_CORE_THREAD_ANNOTATIONS_H_
