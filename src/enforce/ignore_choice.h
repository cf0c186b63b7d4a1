// Which allowed execs may carry an ignore mark (exec/ignore_marks.h), after which the kernel no
// longer asks about the file until the mark is flushed or the file is modified. Pure: the decider
// gathers the facts, this says yes or no.
//
// A mark stands for "every later start of this inode gets the answer this one got, unrecorded",
// whatever path it is started by. So only a start that nothing about its path or its contents
// could answer otherwise qualifies:
// - the host's own program, allowed by the exemption (the prefixes or package trust) with no
//   record, so no rule in force denies its contents: a deny rule's match is always recorded, in
//   every mode;
// - its path named, in the agent's view, the very file (the exemption requires it; a path seen
//   through another mount namespace or a later rename does not count) and no path rule of the
//   policy, allow or deny, names that path;
// - one link: a second name could be one a path rule names, and a start by it must be judged;
// - contents the agent vouches for: a regular file, root's, writable by neither group nor others,
//   its identity, size and times still those the kernel saw at exec (so the digest judged is of
//   what will run).
// Scripts carry none: the native-code hook, which makes marks safe, re-checks native code only.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "core/policy.h"
#include "enforce/outcome.h"
#include "exec/source.h"

namespace tervak::enforce {

struct IgnoreFacts {
  const ExamOutcome* outcome = nullptr;
  const ExecAnswer* answer = nullptr;
  bool is_script = false;
  // The path as rules see it, and whether it names the examined file in the agent's view.
  const RulePath* path = nullptr;
  bool path_is_file = false;
  // What the kernel saw at exec, and the descriptor's status now.
  const exec::FileStatus* at_exec = nullptr;
  const struct stat* now = nullptr;
};

bool may_ignore(const IgnoreFacts& facts, const core::PolicyDoc& policy);

}  // namespace tervak::enforce
