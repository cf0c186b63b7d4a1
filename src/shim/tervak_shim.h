/* The native exec-authorisation shim: a plain C interface between the agent and the platform's
 * exec authorisation. The shim subscribes to exec authorisations, spreads the work over at most
 * eight workers, calls the agent's decision callback with one flat record per examined file, and
 * answers every exec before its deadline whatever happens (allowing it, and recording it late as
 * unjudged, when no worker is free in time).
 *
 * Both sides must agree on the layout of `tervak_exec_t`: the agent refuses to start when
 * `tervak_es_exec_size()` is not the size it was built with. */
#ifndef TERVAK_SHIM_H
#define TERVAK_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One examined file. The texts live in buffers of the calling thread and are valid only during
 * the callback. */
typedef struct tervak_exec {
  const char* path;    /* NUL-terminated, at most 4095 bytes */
  const char* team_id; /* NUL-terminated, at most 255 bytes; empty when none or too long */
  int64_t dev;         /* the file's status when the exec opened it */
  uint64_t ino;
  int64_t size;
  int64_t mtime_ns; /* seconds * 1000000000 + nanoseconds */
  int64_t ctime_ns;
  uint64_t budget_ns;      /* time left before the exec's deadline; 0 once it has passed */
  uint64_t dropped;        /* execs the kernel answered without us since the last count */
  uint32_t cs_flags;       /* code-signing flags of the new process; 0 in a script record */
  int32_t cs_category;     /* code-signing validation category, -1 when unknown */
  int32_t pid;             /* the process performing the exec */
  uint32_t path_truncated; /* 1: the path is not whole */
  uint32_t is_script;      /* 1: the record describes the script of a script exec */
  uint32_t unjudged;       /* nonzero: the exec was already allowed, for this reason (below);
                              record it, the answer is ignored */
} tervak_exec_t;

/* Why an exec was allowed without judgement (`unjudged`). */
enum {
  TERVAK_JUDGED = 0,
  TERVAK_UNJUDGED_QUEUE_TIMEOUT = 1,  /* no worker was free in time */
  TERVAK_UNJUDGED_STOPPING = 2,       /* the shim was stopping */
  TERVAK_UNJUDGED_DESCRIPTOR_CAP = 3, /* the agent held as many execs as its descriptors allow */
  /* execs let through without even a message, the agent being out of memory: a record with
     no file, whose `dropped` says how many */
  TERVAK_UNJUDGED_NO_MEMORY = 4
};

/* The decision callback: nonzero allows, 0 denies. Called from up to nine threads at once. */
typedef int (*tervak_decide_fn)(const tervak_exec_t* exec);

/* Codes of tervak_es_start. */
enum {
  TERVAK_ES_OK = 0,
  TERVAK_ES_ERR_INVALID_ARGUMENT = -1, /* Linux: the kernel has no exec permission events */
  TERVAK_ES_ERR_INTERNAL = -2,
  TERVAK_ES_ERR_NOT_ENTITLED = -3,
  TERVAK_ES_ERR_NOT_PRIVILEGED = -4, /* not root */
  TERVAK_ES_ERR_NOT_PERMITTED = -5,
  TERVAK_ES_ERR_TOO_MANY_CLIENTS = -6,
  TERVAK_ES_ERR_SUBSCRIBE = -100 /* Linux: a file system could not be marked */
};

/* The size of tervak_exec_t in bytes (96). */
size_t tervak_es_exec_size(void);

/* Creates the client, mutes this process and subscribes to exec authorisations. 0 on success,
 * otherwise one of the codes above, with no client left behind. `os_allow` nonzero: operating
 * system binaries are allowed without calling `decide`. */
int tervak_es_start(tervak_decide_fn decide, int os_allow);

/* Stops: new execs are allowed at once, the subscription ends, and work in flight is waited for
 * at most 5 seconds. */
void tervak_es_stop(void);

/* During a callback, on the calling thread: an open read-only descriptor of the very file that
 * `exec` describes, to examine it without opening the path again. Read it with pread and never
 * close it; -1 when there is none or `exec` is not the record of the current callback. */
int tervak_es_exec_fd(const tervak_exec_t* exec);

/* During a judged callback, on the calling thread: names the answer the exec will get before the
 * verdict is recorded, so that an answer given at the deadline (which the kernel's lack of a
 * timeout forces on the shim) is this one. Returns 1 when claimed, 0 when the exec has already
 * been answered (it was allowed): the verdict must then not be recorded as the answer. Outside a
 * judged callback it returns 1. */
int tervak_es_exec_claim(const tervak_exec_t* exec, int allow);

/* The running shim's health, for a watchdog: the monotonic time (CLOCK_MONOTONIC, ns) at which
 * the exec source last proved it is answering, 0 when not known or not running. */
uint64_t tervak_es_heartbeat_ns(void);

/* When the exec source has failed for good (the kernel then allows everything), copies its
 * error text into `buf` (NUL-terminated, cut to `len`) and returns 1; otherwise returns 0. */
int tervak_es_failure(char* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* TERVAK_SHIM_H */
