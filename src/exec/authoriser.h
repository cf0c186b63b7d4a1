// The authoriser: between the exec source and the decider. It subscribes to exec
// authorisations, spreads the work over at most eight workers, asks the decider given at
// construction about each examined file, and answers every exec before its deadline whatever
// happens (allowing it, and having it recorded late as unjudged, when no worker is free in time).
//
// Threads: the source's delivery thread runs the handler, which only queues (it also answers
// deadlines, so it never waits on a file system); the admission grants the eight worker slots in
// arrival order, fairly between users; a concurrent queue runs the workers, which ask the
// decider; a serial late queue has recorded what was answered without judgement (no worker in
// time, the authoriser stopping, the source's own fail-opens, the kernel's own denials of files it
// could not open for the agent). `start` and `stop` are called from one controlling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "exec/admission.h"
#include "exec/decider.h"
#include "exec/dispatch.h"
#include "exec/loader_memo.h"
#include "exec/source.h"
#include "platform/mutex.h"

namespace tervak::exec {

// The extension's bundle identifier, the base of the queue labels (a build setting).
extern const char* const kBundleId;

// Worker slots: at most this many requests are judged at the same time.
inline constexpr int kWorkerSlots = 8;
// Admission keeps this much of an exec's time in reserve when waiting for a slot.
inline constexpr std::chrono::nanoseconds kAdmitReserve = std::chrono::seconds(2);
// A worker that starts with less time than this left answers allow without judging.
inline constexpr std::chrono::nanoseconds kMinJudgeTime = std::chrono::seconds(1);
// How long after a program is allowed its loader's open still counts as part of its start; the
// kernel opens it at once.
inline constexpr uint64_t kLoaderWait = 1'000'000'000;
// How long `stop` waits for work in flight.
inline constexpr std::chrono::nanoseconds kStopWait = std::chrono::seconds(5);

// Why `start` failed. The values are the codes the agent's message has always shown.
enum class StartFailure : int {
  kInvalidArgument = -1,  // the kernel has no exec permission events
  kInternal = -2,
  kNotPrivileged = -4,  // not root, or a security module refused the group
  kTooManyClients = -6,
  kSubscribe = -100,  // a file system could not be marked
};

class Authoriser {
 public:
  // `decider` must outlive the authoriser (the late queue may ask it until the destructor).
  explicit Authoriser(ExecDecider& decider, std::string bundle_id = kBundleId);
  // Stops if still running and waits for every piece of work in flight, however long it takes,
  // before the source and the queues go.
  ~Authoriser();
  Authoriser(const Authoriser&) = delete;
  Authoriser& operator=(const Authoriser&) = delete;

  // The ignore marks the decider may make in the source's group (ignore_marks.h); attached to
  // the source at `start`. Call before `start`; `marks` must outlive the authoriser.
  void set_ignore_marks(IgnoreMarks* marks) { ignore_marks_ = marks; }

  // Creates the source, mutes this process and subscribes. Called once per instance; a failure
  // leaves no source behind.
  std::expected<void, StartFailure> start(const ClientFactory& factory);
  // New execs are allowed at once, the subscription ends, and work in flight is waited for at
  // most `wait`. Returns true when it drained within the wait.
  bool stop(std::chrono::nanoseconds wait = kStopWait);
  // Hands the source over to a new image of the agent: no new message is read (the kernel keeps
  // them queued for the next reader), every message read so far is judged and answered as ever,
  // waiting at most `wait` (what is left then gets its claimed answer, or allow, as at a
  // deadline), and the source's descriptor comes back, open across an exec, marks intact. The
  // authoriser is stopped then. `drained` says whether the work finished within the wait.
  struct Handed {
    int fd = -1;
    bool drained = false;
  };
  Result<Handed> hand_over(std::chrono::nanoseconds wait = kStopWait);
  // True when there is no source, or the authoriser is stopping and nothing is in flight.
  bool finished();
  // The source's failure, once its delivery has ended for good (the kernel then allows
  // everything).
  std::optional<Error> failure() const;
  // When the source's delivery thread last proved alive (monotonic ns; 0 when not known).
  uint64_t heartbeat_ns() const;

  std::string admit_label() const { return bundle_id_ + ".admit"; }
  std::string late_label() const { return bundle_id_ + ".late"; }
  const std::string& workers_label() const { return bundle_id_; }

 private:
  void handle(ExecAuthClient& client, const ExecMessage& msg);
  void work(Admission::Item item);
  void expire(Admission::Item item);
  // Hands an exec that was allowed without judgement to the late queue, to be recorded with the
  // reason `unjudged`.
  void queue_late(MessageRef msg, uint64_t dropped, Unjudged unjudged);
  // Records such an exec (on the late queue).
  void record_late(MessageRef msg, uint64_t dropped, Unjudged unjudged);
  // Records execs the source let through without even a message.
  void record_unseen(uint64_t count);
  // What the decider found of a file's headers (ExecRequest::described).
  struct Described {
    bool known = false;
    std::optional<std::string> interpreter;
  };
  // Asks the decider about one file of `msg`; `claim` is given for a judged request only. With
  // `described`, what the decider found of the file's headers.
  AuthResult decide_file(const ExecMessage& msg, const ExecFile& file, bool is_script,
                         std::optional<uid_t> uid, uint64_t dropped, Unjudged unjudged,
                         AnswerClaim* claim, Described* described = nullptr);

  // Answers, on the delivery thread, the event of the dynamic loader a process's exec opens right
  // after its program was allowed: that open is part of the program's start and is allowed with
  // it, unjudged and unrecorded, where the loader run as a program of its own is judged like any
  // file. True when `msg` was that event (and is answered).
  bool answer_expected_loader(ExecAuthClient& client, const ExecMessage& msg);

  ExecDecider& decider_;
  const std::string bundle_id_;
  IgnoreMarks* ignore_marks_ = nullptr;
  std::unique_ptr<SerialQueue> late_;
  std::unique_ptr<ConcurrentQueue> workers_;
  std::unique_ptr<Admission> admission_;
  std::unique_ptr<Group> inflight_;
  std::unique_ptr<ExecAuthClient> client_;
  std::atomic<bool> stopping_{false};
  // The loader each process's exec opens next, armed before its program's answer goes out.
  LoaderMemo loaders_;

  // Touched only by the handler, on the source's delivery thread.
  uint64_t next_seq_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace tervak::exec
