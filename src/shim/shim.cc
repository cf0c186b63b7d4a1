#include "shim/shim.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/clock.h"

namespace tervak::shim {

static_assert(sizeof(tervak_exec_t) == 96);
static_assert(alignof(tervak_exec_t) == 8);
static_assert(offsetof(tervak_exec_t, path) == 0);
static_assert(offsetof(tervak_exec_t, team_id) == 8);
static_assert(offsetof(tervak_exec_t, dev) == 16);
static_assert(offsetof(tervak_exec_t, ino) == 24);
static_assert(offsetof(tervak_exec_t, size) == 32);
static_assert(offsetof(tervak_exec_t, mtime_ns) == 40);
static_assert(offsetof(tervak_exec_t, ctime_ns) == 48);
static_assert(offsetof(tervak_exec_t, budget_ns) == 56);
static_assert(offsetof(tervak_exec_t, dropped) == 64);
static_assert(offsetof(tervak_exec_t, cs_flags) == 72);
static_assert(offsetof(tervak_exec_t, cs_category) == 76);
static_assert(offsetof(tervak_exec_t, pid) == 80);
static_assert(offsetof(tervak_exec_t, path_truncated) == 84);
static_assert(offsetof(tervak_exec_t, is_script) == 88);
static_assert(offsetof(tervak_exec_t, unjudged) == 92);

const char* const kBundleId = TERVAK_BUNDLE_ID;

using platform::AuthResult;
using platform::ExecMessage;
using platform::MessageRef;

namespace {

constexpr size_t kPathBuffer = 4096;

// The record of the callback running on this thread, the descriptor of its file and the message
// it belongs to, for tervak_es_exec_fd and tervak_es_exec_claim.
struct Current {
  const tervak_exec_t* record = nullptr;
  int fd = -1;
  const ExecMessage* msg = nullptr;
  platform::ExecAuthClient* client = nullptr;
};
thread_local Current t_current;

class CurrentScope {
 public:
  explicit CurrentScope(Current current) : saved_(t_current) { t_current = current; }
  ~CurrentScope() { t_current = saved_; }

 private:
  Current saved_;
};

// Nanoseconds until the message's deadline, 0 once it has passed.
uint64_t remaining_ns(const ExecMessage& msg) {
  uint64_t now = platform::monotonic_now_ns();
  return msg.deadline_ns > now ? msg.deadline_ns - now : 0;
}

int start_code(platform::ClientFailure failure) {
  switch (failure) {
    case platform::ClientFailure::kInvalidArgument:
      return TERVAK_ES_ERR_INVALID_ARGUMENT;
    case platform::ClientFailure::kInternal:
      return TERVAK_ES_ERR_INTERNAL;
    case platform::ClientFailure::kNotPrivileged:
      return TERVAK_ES_ERR_NOT_PRIVILEGED;
    case platform::ClientFailure::kTooManyClients:
      return TERVAK_ES_ERR_TOO_MANY_CLIENTS;
  }
  return TERVAK_ES_ERR_INTERNAL;
}

}  // namespace

Shim::Shim(std::string bundle_id) : bundle_id_(std::move(bundle_id)) {}

Shim::~Shim() {
  if (client_ && !stopping_.load()) stop();
  if (inflight_) {
    while (!inflight_->wait_for(kStopWait)) {
    }
  }
  // The client goes first: its delivery thread ends, and anything it still delivers meanwhile is
  // answered at once. Then the queues, which are empty by now.
  client_.reset();
  admission_.reset();
  workers_.reset();
  late_.reset();
}

int Shim::start(const platform::ClientFactory& factory, tervak_decide_fn decide, int os_allow) {
  decide_ = decide;
  os_allow_ = os_allow != 0;
  late_ = std::make_unique<platform::SerialQueue>(late_label());
  workers_ = std::make_unique<platform::ConcurrentQueue>(workers_label());
  inflight_ = std::make_unique<platform::Group>();
  admission_ = std::make_unique<Admission>(
      admit_label(), kWorkerSlots,
      [](uint64_t remaining) {
        const uint64_t reserve = static_cast<uint64_t>(kAdmitReserve.count());
        return remaining > reserve ? (remaining - reserve) / 2 : 0;
      },
      [](const MessageRef& m) { return m.client().process_uid(*m); },
      [this](Admission::Item item) {
        workers_->async([this, it = std::move(item)]() mutable { work(std::move(it)); });
      },
      [this](Admission::Item item) { expire(std::move(item)); });

  auto client =
      factory([this](platform::ExecAuthClient& c, const ExecMessage& m) { handle(c, m); });
  if (!client) return start_code(client.error().failure);
  client_ = std::move(*client);
  // A process that execs (or spawns with vfork) must never wait on its own answer. A failed mute
  // leaves the agent unmuted.
  (void)client_->mute_process(getpid());
  if (!client_->subscribe()) {
    client_.reset();
    return TERVAK_ES_ERR_SUBSCRIBE;
  }
  return TERVAK_ES_OK;
}

bool Shim::stop(std::chrono::nanoseconds wait) {
  if (!client_) return true;
  stopping_.exchange(true);
  (void)client_->unsubscribe();
  return inflight_->wait_for(wait);
}

bool Shim::finished() {
  if (!client_) return true;
  return stopping_.load() && inflight_->wait_for(std::chrono::nanoseconds(0));
}

std::optional<Error> Shim::failure() const {
  if (!client_) return std::nullopt;
  return client_->failure();
}

uint64_t Shim::heartbeat_ns() const { return client_ ? client_->heartbeat_ns() : 0; }

void Shim::handle(platform::ExecAuthClient& client, const ExecMessage& msg) {
  if (msg.event_type != platform::ExecEventType::kAuthExec && !msg.allowed_unjudged.has_value()) {
    return;
  }
  if (msg.version >= platform::kVersionSequence) {
    if (next_seq_ != 0 && msg.seq_num > next_seq_) dropped_ += msg.seq_num - next_seq_;
    next_seq_ = msg.seq_num + 1;
  }
  // Entering the group before reading the stop flag means `stop` either waits for this message
  // or this message sees the flag: none can slip into the queues after the drain.
  inflight_->enter();
  if (msg.unseen_no_memory != 0) {
    inflight_->enter();
    late_->async([this, n = msg.unseen_no_memory] {
      record_unseen(n, TERVAK_UNJUDGED_NO_MEMORY);
      inflight_->leave();
    });
  }
  if (msg.allowed_unjudged) {
    // The source already let it go (its descriptors were all taken); it only needs its record.
    queue_late(MessageRef(client, msg), std::exchange(dropped_, 0), TERVAK_UNJUDGED_DESCRIPTOR_CAP);
    return;
  }
  if (stopping_.load()) {
    (void)client.respond(msg, AuthResult::kAllow);
    queue_late(MessageRef(client, msg), std::exchange(dropped_, 0), TERVAK_UNJUDGED_STOPPING);
    return;
  }
  admission_->submit(MessageRef(client, msg), std::exchange(dropped_, 0));
}

void Shim::expire(Admission::Item item) {
  (void)item.msg.client().respond(*item.msg, AuthResult::kAllow);
  queue_late(std::move(item.msg), item.dropped, TERVAK_UNJUDGED_QUEUE_TIMEOUT);
}

void Shim::queue_late(MessageRef msg, uint64_t dropped, uint32_t unjudged) {
  late_->async([this, ref = std::move(msg), dropped, unjudged]() mutable {
    record_late(std::move(ref), dropped, unjudged);
  });
}

void Shim::work(Admission::Item item) {
  MessageRef msg = std::move(item.msg);
  uint64_t dropped = item.dropped;
  const uint32_t late_reason = stopping_.load() ? TERVAK_UNJUDGED_STOPPING
                               : remaining_ns(*msg) < static_cast<uint64_t>(kMinJudgeTime.count())
                                   ? TERVAK_UNJUDGED_QUEUE_TIMEOUT
                                   : TERVAK_JUDGED;
  if (late_reason != TERVAK_JUDGED) {
    (void)msg.client().respond(*msg, AuthResult::kAllow);
    // The slot goes back first: once the late step has run, `stop` may find nothing in flight
    // and the shim may go.
    admission_->release(item.uid);
    queue_late(std::move(msg), dropped, late_reason);
    return;
  }
  bool deny = false;
  {
    const ExecMessage& m = *msg;
    // The file is looked at here, on a worker, never on the thread that answers deadlines.
    const platform::ExecImage image = msg.client().describe(m);
    if (m.version >= platform::kVersionSequence && image.script) {
      if (decide_file(&m, *image.script, true, dropped, TERVAK_JUDGED) == 0) deny = true;
      dropped = 0;  // delivered with the script's record
    }
    // The host's own programs are judged too: their exemption covers the allow side only, and
    // the decision path applies it (a deny rule on their hash still denies them).
    if (!deny && image.target) {
      const platform::ExecFile& file = image.target->executable;
      const platform::FileId id{file.status.dev, file.status.ino};
      if (!take_expected_loader(m.process.pid, id)) {
        deny = decide_file(&m, file, false, dropped, TERVAK_JUDGED) == 0;
        // Allowed: the kernel opens the program's loader next, asking again.
        if (!deny) {
          if (auto loader = msg.client().loader_of(m, file)) {
            expect_loader(m.process.pid, *loader, platform::monotonic_now_ns() + kLoaderWait);
          }
        }
      }
    }
  }
  (void)msg.client().respond(*msg, deny ? AuthResult::kDeny : AuthResult::kAllow);
  msg.reset();
  admission_->release(item.uid);
  inflight_->leave();
}

void Shim::expect_loader(pid_t pid, const platform::FileId& loader, uint64_t until_ns) {
  platform::MutexLock lock(loaders_mu_);
  // Forget what was never used (an exec that failed before its loader opened).
  const uint64_t now = platform::monotonic_now_ns();
  std::erase_if(loaders_, [now](const auto& e) { return e.second.until_ns < now; });
  loaders_[pid] = {loader, until_ns};
}

bool Shim::take_expected_loader(pid_t pid, const platform::FileId& file) {
  platform::MutexLock lock(loaders_mu_);
  auto it = loaders_.find(pid);
  if (it == loaders_.end()) return false;
  const bool expected =
      it->second.loader == file && it->second.until_ns >= platform::monotonic_now_ns();
  if (expected) loaders_.erase(it);
  return expected;
}

void Shim::record_late(MessageRef msg, uint64_t dropped, uint32_t unjudged) {
  const ExecMessage& m = *msg;
  const platform::ExecImage image = msg.client().describe(m);
  if (m.version >= platform::kVersionSequence && image.script) {
    (void)decide_file(&m, *image.script, true, dropped, unjudged);
  } else if (image.target) {
    (void)decide_file(&m, image.target->executable, false, dropped, unjudged);
  }
  msg.reset();
  inflight_->leave();
}

void Shim::record_unseen(uint64_t count, uint32_t unjudged) {
  platform::ExecFile nothing;
  (void)decide_file(nullptr, nothing, false, count, unjudged);
}

int Shim::decide_file(const ExecMessage* msg, const platform::ExecFile& file, bool is_script,
                      uint64_t dropped, uint32_t unjudged) {
  char path[kPathBuffer];
  char team_id[1];
  const size_t n = std::min(file.path.size(), kPathBuffer - 1);
  std::memcpy(path, file.path.data(), n);
  path[n] = '\0';
  team_id[0] = '\0';

  tervak_exec_t r{};
  r.path = path;
  r.team_id = team_id;
  r.path_truncated = file.path_truncated || file.path.size() >= kPathBuffer;
  r.dev = file.status.dev;
  r.ino = file.status.ino;
  r.size = file.status.size;
  r.mtime_ns = file.status.mtime_ns;
  r.ctime_ns = file.status.ctime_ns;
  r.budget_ns = msg ? remaining_ns(*msg) : 0;
  r.pid = msg ? static_cast<int32_t>(msg->process.pid) : 0;
  // No code signature on Linux: no team id, no signing flags, an unknown category.
  r.cs_flags = 0;
  r.cs_category = -1;
  r.is_script = is_script;
  r.dropped = dropped;
  r.unjudged = unjudged;
  if (!decide_) return 1;
  CurrentScope scope({&r, file.fd, unjudged == TERVAK_JUDGED ? msg : nullptr, client_.get()});
  return decide_(&r);
}

}  // namespace tervak::shim

extern "C" int tervak_es_exec_fd(const tervak_exec_t* exec) {
  using tervak::shim::t_current;
  return exec != nullptr && exec == t_current.record ? t_current.fd : -1;
}

extern "C" int tervak_es_exec_claim(const tervak_exec_t* exec, int allow) {
  using tervak::shim::t_current;
  if (exec == nullptr || exec != t_current.record || t_current.msg == nullptr) return 1;
  return t_current.client->claim(*t_current.msg, allow != 0 ? tervak::platform::AuthResult::kAllow
                                                            : tervak::platform::AuthResult::kDeny)
             ? 1
             : 0;
}
