// Readiness and liveness reports to the service manager that started this process. The manager
// names a datagram socket in NOTIFY_SOCKET; each report is one datagram of newline-separated
// assignments ("READY=1", "WATCHDOG=1", "STATUS=...", "STOPPING=1"). With `Type=notify` the
// manager counts the service started only on READY=1, and with a watchdog it restarts the
// service when WATCHDOG=1 stops arriving within the interval it set in WATCHDOG_USEC.
//
// Both functions read the environment on every call and keep nothing between calls, so they are
// safe from any thread as long as nothing modifies the environment at the same time.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace tervak::platform {

// Sends `state` as one datagram to the socket NOTIFY_SOCKET names: an absolute path, or a name
// beginning with '@' for the abstract namespace (the '@' standing for the leading NUL byte).
// Returns false, without error, when NOTIFY_SOCKET is unset or empty: no manager is listening.
// Returns true once the whole datagram was handed to the kernel; that is not proof the manager
// read it. Errors name the socket: kInvalidInput for a name of neither form or too long for a
// socket address, the OS error for a failed socket or send (kNotFound when nothing is bound at
// the path, kWouldBlock when the manager's queue is full: the call never waits for the manager).
Result<bool> notify(std::string_view state);

// The interval within which the manager expects WATCHDOG=1, from WATCHDOG_USEC. nullopt when it
// is unset, not a positive decimal number of microseconds, or when WATCHDOG_PID is set and names
// a process other than this one (a child that inherited the environment is not the one watched).
// Callers send WATCHDOG=1 well inside the interval; half of it is the usual margin.
std::optional<std::chrono::microseconds> watchdog_interval();

}  // namespace tervak::platform
