// How a verdict becomes the event that records it, and the records of answers given without a
// judgement. Pure: the callers read the time and pass it in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/engine.h"
#include "core/policy.h"
#include "records/event.h"

namespace tervak::judge {

// The tokens of answers given without a judgement, as the record's `image.unidentified`.
inline constexpr char kTokenQueueTimeout[] = "queue_timeout";
inline constexpr char kTokenStopping[] = "stopping";
inline constexpr char kTokenDescriptorCap[] = "descriptor_cap";
inline constexpr char kTokenNoMemory[] = "no_memory";
inline constexpr char kTokenQueueOverflow[] = "queue_overflow";
inline constexpr char kTokenDeadline[] = "deadline";
inline constexpr char kTokenUnjudgeable[] = "unjudgeable";
// The token of a file judged without its contents: a file system a user serves (its daemon not
// root's) may answer the agent's reads with other bytes than the exec's.
inline constexpr char kTokenUserServed[] = "user_served";
// The kernel could not open the exec's file for the agent and denied the exec itself.
inline constexpr char kTokenUnopenable[] = "unopenable";
// The token of a verdict on a file mapped executable rather than exec'd (a library the loader
// maps, a dlopen, an LD_PRELOAD or LD_AUDIT object, a mapping made executable): the kernel hook
// reported it, and the record says what the kernel was told.
inline constexpr char kTokenMapped[] = "mapped";
// The token of native code refused because its file system is not one the agent marked (a file
// system made inside a user namespace, a FUSE mount left unmarked): nothing of it can be read.
inline constexpr char kTokenUnmarkedFs[] = "unmarked_fs";

// The three values copied into owned text as they are, nothing checked or normalised.
records::SubjectRef subject(std::string_view path, std::optional<std::string_view> sha256_hex,
                            std::optional<std::string_view> publisher);

// The one way a verdict becomes an event: time `ts`, the subject as given, the verdict's decision,
// reason, rule and mode, `enforced` as given, and image evidence with `unidentified` set to
// `token` when there is one.
records::EnforcementEvent verdict_event(int64_t ts, core::Surface surface,
                                        records::SubjectRef subject, const core::Verdict& verdict,
                                        bool enforced, uint64_t policy_version,
                                        const char* token = nullptr);

// The verdict of an answer given without a judgement under a policy of mode `mode`: an allow by
// default, never blocked.
core::Verdict unjudged_verdict(core::Mode mode);

// The record of an exec whose answer was given at its deadline (allow) before its verdict could
// be recorded: the verdict never reached the kernel, so the record says what did.
records::EnforcementEvent deadline_event(const records::EnforcementEvent& verdict_event);

// The record of execs let through without even a message: a pseudo path naming what happened
// and how many, as an allow with `token`.
records::EnforcementEvent unseen_event(int64_t ts, const core::PolicyDoc& policy, uint64_t count,
                                       const char* token);

// The record of an exec the kernel denied itself because it could not open the exec's file for
// the agent: what the kernel did, a deny by default, enforced whatever the run's mode or effect,
// with kTokenUnopenable. The subject is `path` when the source knew it, otherwise a pseudo path
// naming `error`, the open's error (an errno name such as "EACCES"; empty when unknown).
records::EnforcementEvent unopenable_event(int64_t ts, const core::PolicyDoc& policy,
                                           std::string_view path, std::string_view error);

}  // namespace tervak::judge
