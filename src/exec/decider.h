// What the authoriser asks about each exec, and of whom: one request a file, handed to a decider
// given to the authoriser at construction. The decider examines, judges and records; the
// authoriser owns the answer (slots, budgets, deadlines, one answer per event).
//
// A request carries everything the decider may use: the file (its path, its status as the
// kernel saw it, and a descriptor of the very file when the source has one), the process, the
// deadline, the count of events the kernel let through unseen, and a handle to claim the answer.
// Nothing is reached through thread-local state or globals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "exec/ignore_marks.h"
#include "exec/source.h"

namespace tervak::exec {

// Why an exec was answered before anything judged it. The request is then only to be recorded;
// its answer is ignored.
enum class Unjudged {
  kNo,             // judged: the exec waits for this answer
  kQueueTimeout,   // no worker was free in time
  kStopping,       // the authoriser was stopping
  kDescriptorCap,  // the agent held as many execs as its descriptors allow
  kNoMemory,       // let through without even a message; the request has no file
  kUnopenable,     // denied by the kernel itself: it could not open the file for the agent
};

// The one answer of a held exec, named before its verdict is recorded so that an answer the
// source gives at the deadline (the kernel has no timeout of its own) is the recorded one.
class AnswerClaim {
 public:
  virtual ~AnswerClaim() = default;
  // True when claimed. False when the exec has already been answered (it was allowed): the
  // verdict must then not be recorded as its answer. A later claim replaces an earlier one.
  virtual bool claim(AuthResult answer) = 0;
};

// One file of one exec event, as the authoriser hands it over.
struct ExecRequest {
  Unjudged unjudged = Unjudged::kNo;
  // The file: the executable, or the script of a script exec. Null only for kNoMemory. Its
  // descriptor (`fd`, -1 when the source has none) is borrowed: read it with pread, never close.
  const ExecFile* file = nullptr;
  bool is_script = false;
  // The process performing the exec; 0 when unknown (kNoMemory).
  pid_t pid = 0;
  std::optional<uid_t> uid;
  // Monotonic nanoseconds (CLOCK_MONOTONIC) by which the exec must be answered; 0 when nothing
  // waits for this answer.
  uint64_t deadline_ns = 0;
  // Execs the kernel let through without asking since the previous request that carried a count
  // (for kNoMemory: the execs let through without a message).
  uint64_t dropped = 0;
  // Present exactly for a judged request.
  AnswerClaim* claim = nullptr;
  // For kUnopenable: the error of the kernel's open of the file (an errno value), 0 when unknown.
  int open_error = 0;
  // For a judged request from a source whose group can carry ignore marks: where the decider
  // may ask that the kernel stop asking about this file. Null otherwise.
  IgnoreMarks* ignore_marks = nullptr;
  // Set by the decider when its examination read the file's headers or remembered them: the
  // program interpreter they name (none for a static program or a file that is not ELF), so that
  // nobody reads them again for this exec.
  bool described = false;
  std::optional<std::string> interpreter;

  // Nanoseconds left before the deadline at `now_ns`; 0 once it has passed or when none.
  uint64_t budget_ns(uint64_t now_ns) const {
    return deadline_ns > now_ns ? deadline_ns - now_ns : 0;
  }
};

// The decision the authoriser asks for. Called from up to eight workers and the late queue at
// once; must be thread-safe and must never fail towards the kernel (every error ends in an
// answer). For an unjudged request the result is ignored.
class ExecDecider {
 public:
  virtual ~ExecDecider() = default;
  virtual AuthResult decide(ExecRequest& request) = 0;
};

}  // namespace tervak::exec
