// The shim behind the C interface of tervak_shim.h, as a class so that tests run it over a
// scripted exec-authorisation client, one fresh instance per test.
//
// Threads: the client's delivery thread runs the handler, which only queues (it also answers
// deadlines, so it never waits on a file system); the admission grants the eight worker slots in
// arrival order, fairly between users; a concurrent queue runs the workers, which examine the
// files; a serial late queue records what was allowed without judgement (no worker in time, the
// shim stopping, the source's own fail-opens). `start` and `stop` are called from one
// controlling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/exec_auth.h"
#include "platform/mutex.h"
#include "shim/admission.h"
#include "shim/tervak_shim.h"

namespace tervak::shim {

// The extension's bundle identifier, the base of the queue labels (a build setting).
extern const char* const kBundleId;

// Worker slots: at most this many callbacks judge at the same time.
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

class Shim {
 public:
  explicit Shim(std::string bundle_id = kBundleId);
  // Stops if still running and waits for every piece of work in flight, however long it takes,
  // before the client and the queues go.
  ~Shim();
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  // Returns 0 or a code of tervak_es_start. Called once per instance.
  int start(const platform::ClientFactory& factory, tervak_decide_fn decide, int os_allow);
  // Returns true when the work in flight drained within the wait.
  bool stop(std::chrono::nanoseconds wait = kStopWait);
  // True when there is no client, or the shim is stopping and nothing is in flight.
  bool finished();
  // The client's failure, once its delivery has ended for good.
  std::optional<Error> failure() const;
  // When the client's delivery thread last proved alive (monotonic ns; 0 when not known).
  uint64_t heartbeat_ns() const;

  std::string admit_label() const { return bundle_id_ + ".admit"; }
  std::string late_label() const { return bundle_id_ + ".late"; }
  const std::string& workers_label() const { return bundle_id_; }

 private:
  void handle(platform::ExecAuthClient& client, const platform::ExecMessage& msg);
  void work(Admission::Item item);
  void expire(Admission::Item item);
  // Hands an exec that was allowed without judgement to the late queue, to be recorded with the
  // reason `unjudged` (a TERVAK_UNJUDGED_ code).
  void queue_late(platform::MessageRef msg, uint64_t dropped, uint32_t unjudged);
  // Records such an exec (on the late queue).
  void record_late(platform::MessageRef msg, uint64_t dropped, uint32_t unjudged);
  // Records execs the source let through without even a message.
  void record_unseen(uint64_t count, uint32_t unjudged);
  int decide_file(const platform::ExecMessage* msg, const platform::ExecFile& file, bool is_script,
                  uint64_t dropped, uint32_t unjudged);

  // The dynamic loader a process's exec is about to open, for a program allowed a moment ago:
  // that open is part of the program's start and is allowed with it, where the loader run as a
  // program of its own is judged like any file. One per process, consumed by its first use.
  struct ExpectedLoader {
    platform::FileId loader;
    uint64_t until_ns = 0;
  };
  void expect_loader(pid_t pid, const platform::FileId& loader, uint64_t until_ns);
  bool take_expected_loader(pid_t pid, const platform::FileId& file);

  const std::string bundle_id_;
  tervak_decide_fn decide_ = nullptr;
  bool os_allow_ = false;
  std::unique_ptr<platform::SerialQueue> late_;
  std::unique_ptr<platform::ConcurrentQueue> workers_;
  std::unique_ptr<Admission> admission_;
  std::unique_ptr<platform::Group> inflight_;
  std::unique_ptr<platform::ExecAuthClient> client_;
  std::atomic<bool> stopping_{false};
  platform::Mutex loaders_mu_;
  std::map<pid_t, ExpectedLoader> loaders_ TERVAK_GUARDED_BY(loaders_mu_);

  // Touched only by the handler, on the client's delivery thread.
  uint64_t next_seq_ = 0;
  uint64_t dropped_ = 0;
};

// The process-wide shim of the C interface, started over the given client factory instead of
// the platform's. A shim that has finished (stopped and drained, or never got a client) is
// replaced; one still running makes this return TERVAK_ES_ERR_INTERNAL.
int start_with(const platform::ClientFactory& factory, tervak_decide_fn decide, int os_allow);

// Destroys the process-wide shim once it has finished, with its client; false (nothing done)
// while it still runs. A finished shim otherwise keeps its client until the next start, which a
// test whose client refers to the test's own fixture must not leave behind.
bool release_finished();

}  // namespace tervak::shim
