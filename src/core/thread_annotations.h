// Locking rules the compiler checks. Under clang with -Wthread-safety these macros become the
// attributes of its thread-safety analysis, which then proves at every access that the mutex a
// field names is held, and at every call that a function's required mutex is held (or, for
// TERVAK_EXCLUDES, not held). Under any other compiler they expand to nothing.
//
// Only types that carry the capability attributes take part: the standard library's mutexes do
// not, so annotated code locks platform::Mutex (platform/mutex.h).
#pragma once

#if defined(__clang__)
#define TERVAK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TERVAK_THREAD_ANNOTATION(x)
#endif

// A type whose instances are locks (`name` appears in the diagnostics: "mutex").
#define TERVAK_CAPABILITY(name) TERVAK_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a capability from its construction to its destruction.
#define TERVAK_SCOPED_CAPABILITY TERVAK_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with the mutex held.
#define TERVAK_GUARDED_BY(mu) TERVAK_THREAD_ANNOTATION(guarded_by(mu))
// A pointer field whose pointee is used only with the mutex held (the pointer itself is not).
#define TERVAK_PT_GUARDED_BY(mu) TERVAK_THREAD_ANNOTATION(pt_guarded_by(mu))

// A function called with the mutex held, which it leaves held.
#define TERVAK_REQUIRES(...) TERVAK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called without the mutex, which it takes itself.
#define TERVAK_EXCLUDES(...) TERVAK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns with the mutex held (`this` when none is named).
#define TERVAK_ACQUIRE(...) TERVAK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that returns with the mutex released (`this` when none is named).
#define TERVAK_RELEASE(...) TERVAK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that returns with the mutex held exactly when it returns its first argument
// (`true`); the mutex follows (`this` when none is named).
#define TERVAK_TRY_ACQUIRE(...) TERVAK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function the analysis does not look into; state why at each use.
#define TERVAK_NO_THREAD_SAFETY_ANALYSIS TERVAK_THREAD_ANNOTATION(no_thread_safety_analysis)
