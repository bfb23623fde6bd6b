// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a field, which a function needs held. Compilers without the
// analysis see nothing. The mutex and locks that carry them: platform/mutex.h.
#pragma once

#if defined(__clang__)
#define FILEDROP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FILEDROP_THREAD_ANNOTATION(x)
#endif

/// A type that is a lock (a mutex).
#define FILEDROP_CAPABILITY(name) FILEDROP_THREAD_ANNOTATION(capability(name))
/// A type whose objects hold a lock for their lifetime (or until unlocked).
#define FILEDROP_SCOPED_CAPABILITY FILEDROP_THREAD_ANNOTATION(scoped_lockable)
/// A field read and written only with `m` held.
#define FILEDROP_GUARDED_BY(m) FILEDROP_THREAD_ANNOTATION(guarded_by(m))
/// A pointer whose target is read and written only with `m` held.
#define FILEDROP_PT_GUARDED_BY(m) FILEDROP_THREAD_ANNOTATION(pt_guarded_by(m))
/// A function called with `...` held, which it leaves held.
#define FILEDROP_REQUIRES(...) FILEDROP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// A function called without `...` held (it takes it itself).
#define FILEDROP_EXCLUDES(...) FILEDROP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// A function that takes `...` (or, on a lock type, the lock itself) and returns holding it.
#define FILEDROP_ACQUIRE(...) FILEDROP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// A function that lets `...` go (or, on a lock type, the lock itself).
#define FILEDROP_RELEASE(...) FILEDROP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// A function the analysis leaves alone; its comment says why it is safe.
#define FILEDROP_NO_THREAD_SAFETY_ANALYSIS FILEDROP_THREAD_ANNOTATION(no_thread_safety_analysis)
