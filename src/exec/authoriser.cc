#include "exec/authoriser.h"

#include <unistd.h>

#include <utility>

#include "platform/clock.h"

namespace tervak::exec {

const char* const kBundleId = TERVAK_BUNDLE_ID;

namespace {

// Paths are handed over cut to this many bytes less one, and marked truncated when longer.
constexpr size_t kPathBuffer = 4096;

// Nanoseconds until the message's deadline, 0 once it has passed.
uint64_t remaining_ns(const ExecMessage& msg) {
  uint64_t now = platform::monotonic_now_ns();
  return msg.deadline_ns > now ? msg.deadline_ns - now : 0;
}

StartFailure start_failure(ClientFailure failure) {
  switch (failure) {
    case ClientFailure::kInvalidArgument:
      return StartFailure::kInvalidArgument;
    case ClientFailure::kInternal:
      return StartFailure::kInternal;
    case ClientFailure::kNotPrivileged:
      return StartFailure::kNotPrivileged;
    case ClientFailure::kTooManyClients:
      return StartFailure::kTooManyClients;
  }
  return StartFailure::kInternal;
}

// The claim of one held message, through its source.
class MessageClaim final : public AnswerClaim {
 public:
  MessageClaim(ExecAuthClient& client, const ExecMessage& msg) : client_(client), msg_(msg) {}
  bool claim(AuthResult answer) override { return client_.claim(msg_, answer); }

 private:
  ExecAuthClient& client_;
  const ExecMessage& msg_;
};

}  // namespace

Authoriser::Authoriser(ExecDecider& decider, std::string bundle_id)
    : decider_(decider), bundle_id_(std::move(bundle_id)) {}

Authoriser::~Authoriser() {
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

std::expected<void, StartFailure> Authoriser::start(const ClientFactory& factory) {
  late_ = std::make_unique<SerialQueue>(late_label());
  workers_ = std::make_unique<ConcurrentQueue>(workers_label());
  inflight_ = std::make_unique<Group>();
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

  auto client = factory([this](ExecAuthClient& c, const ExecMessage& m) { handle(c, m); });
  if (!client) return std::unexpected(start_failure(client.error().failure));
  client_ = std::move(*client);
  // A process that execs (or spawns with vfork) must never wait on its own answer. A failed mute
  // leaves the agent unmuted.
  (void)client_->mute_process(getpid());
  if (ignore_marks_ != nullptr) client_->attach_ignore_marks(*ignore_marks_);
  if (!client_->subscribe()) {
    client_.reset();
    return std::unexpected(StartFailure::kSubscribe);
  }
  return {};
}

bool Authoriser::stop(std::chrono::nanoseconds wait) {
  if (!client_) return true;
  // A source handed over keeps its marks for the new image.
  if (!stopping_.exchange(true)) (void)client_->unsubscribe();
  return inflight_->wait_for(wait);
}

Result<Authoriser::Handed> Authoriser::hand_over(std::chrono::nanoseconds wait) {
  if (!client_ || stopping_.load()) return fail("no running exec source to hand over");
  if (!client_->pause()) {
    return fail(ErrorKind::kUnsupported, "the exec source cannot be handed over");
  }
  // Not stopping yet: what was read is judged, not let through as a stop would.
  Handed out;
  out.drained = inflight_->wait_for(wait);
  stopping_.exchange(true);
  TERVAK_ASSIGN_OR_RETURN(out.fd, client_->hand_over());
  return out;
}

bool Authoriser::finished() {
  if (!client_) return true;
  return stopping_.load() && inflight_->wait_for(std::chrono::nanoseconds(0));
}

std::optional<Error> Authoriser::failure() const {
  if (!client_) return std::nullopt;
  return client_->failure();
}

uint64_t Authoriser::heartbeat_ns() const { return client_ ? client_->heartbeat_ns() : 0; }

void Authoriser::handle(ExecAuthClient& client, const ExecMessage& msg) {
  if (msg.event_type != ExecEventType::kAuthExec && !msg.allowed_unjudged.has_value()) {
    return;
  }
  if (msg.version >= kVersionSequence) {
    if (next_seq_ != 0 && msg.seq_num > next_seq_) dropped_ += msg.seq_num - next_seq_;
    next_seq_ = msg.seq_num + 1;
  }
  // Entering the group before reading the stop flag means `stop` either waits for this message
  // or this message sees the flag: none can slip into the queues after the drain.
  inflight_->enter();
  if (msg.unseen_no_memory != 0) {
    inflight_->enter();
    late_->async([this, n = msg.unseen_no_memory] {
      record_unseen(n);
      inflight_->leave();
    });
  }
  if (msg.allowed_unjudged) {
    // The source already let it go (its descriptors were all taken); it only needs its record.
    queue_late(MessageRef(client, msg), std::exchange(dropped_, 0), Unjudged::kDescriptorCap);
    return;
  }
  if (msg.denied_unopenable) {
    // The kernel's own deny is the exec's one answer: no other may follow, stopping or not.
    queue_late(MessageRef(client, msg), std::exchange(dropped_, 0), Unjudged::kUnopenable);
    return;
  }
  if (stopping_.load()) {
    (void)client.respond(msg, AuthResult::kAllow);
    queue_late(MessageRef(client, msg), std::exchange(dropped_, 0), Unjudged::kStopping);
    return;
  }
  // Its count of execs let through unseen stays for the next message that is recorded.
  if (answer_expected_loader(client, msg)) {
    inflight_->leave();
    return;
  }
  admission_->submit(MessageRef(client, msg), std::exchange(dropped_, 0));
}

void Authoriser::expire(Admission::Item item) {
  (void)item.msg.client().respond(*item.msg, AuthResult::kAllow);
  queue_late(std::move(item.msg), item.dropped, Unjudged::kQueueTimeout);
}

void Authoriser::queue_late(MessageRef msg, uint64_t dropped, Unjudged unjudged) {
  late_->async([this, ref = std::move(msg), dropped, unjudged]() mutable {
    record_late(std::move(ref), dropped, unjudged);
  });
}

void Authoriser::work(Admission::Item item) {
  MessageRef msg = std::move(item.msg);
  uint64_t dropped = item.dropped;
  const Unjudged late_reason = stopping_.load() ? Unjudged::kStopping
                               : remaining_ns(*msg) < static_cast<uint64_t>(kMinJudgeTime.count())
                                   ? Unjudged::kQueueTimeout
                                   : Unjudged::kNo;
  if (late_reason != Unjudged::kNo) {
    (void)msg.client().respond(*msg, AuthResult::kAllow);
    // The slot goes back first: once the late step has run, `stop` may find nothing in flight
    // and the authoriser may go.
    admission_->release(item.uid);
    queue_late(std::move(msg), dropped, late_reason);
    return;
  }
  bool deny = false;
  {
    const ExecMessage& m = *msg;
    MessageClaim claim(msg.client(), m);
    // The file is looked at here, on a worker, never on the thread that answers deadlines.
    const ExecImage image = msg.client().describe(m);
    if (m.version >= kVersionSequence && image.script) {
      if (decide_file(m, *image.script, true, item.uid, dropped, Unjudged::kNo, &claim) ==
          AuthResult::kDeny) {
        deny = true;
      }
      dropped = 0;  // delivered with the script's record
    }
    // The host's own programs are judged too: their exemption covers the allow side only, and
    // the decision path applies it (a deny rule on their hash still denies them).
    if (!deny && image.target) {
      const ExecFile& file = image.target->executable;
      const FileId id{file.status.dev, file.status.ino};
      // The loader's event of a source that could not name its file on arrival.
      const uint64_t now = platform::monotonic_now_ns();
      if (loaders_.take(m.process.pid, id, now)) {
        // Asked about, so not marked: nothing need check it in the kernel's place.
        if (ignore_marks_ != nullptr) (void)ignore_marks_->asked(id.dev, id.ino);
      } else {
        Described described;
        deny = decide_file(m, file, false, item.uid, dropped, Unjudged::kNo, &claim, &described) ==
               AuthResult::kDeny;
        // Allowed: the kernel opens the program's loader next, asking again. The memo is armed
        // before the answer goes out, so that event finds it on arrival. Headers the examination
        // read (or remembered) of this very descriptor are not read again.
        if (!deny) {
          std::optional<FileId> loader;
          if (!described.known || file.fd < 0) {
            loader = msg.client().loader_of(m, file);
          } else if (described.interpreter) {
            loader = msg.client().loader_at(m, file, *described.interpreter);
          }
          if (loader) {
            const uint64_t armed_at = platform::monotonic_now_ns();
            loaders_.expect(m.process.pid, *loader, armed_at + kLoaderWait, armed_at);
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

bool Authoriser::answer_expected_loader(ExecAuthClient& client, const ExecMessage& msg) {
  const pid_t pid = msg.process.pid;
  if (pid <= 0 || !loaders_.armed(pid)) return false;
  const std::optional<FileId> id = client.arrival_id(msg);
  if (!id || !loaders_.take(pid, *id, platform::monotonic_now_ns())) return false;
  (void)client.respond(msg, AuthResult::kAllow);
  // Asked about, so not marked: nothing need check it in the kernel's place (only where the
  // hook is active, which is where marks are ever made).
  if (ignore_marks_ != nullptr) (void)ignore_marks_->asked(id->dev, id->ino);
  return true;
}

void Authoriser::record_late(MessageRef msg, uint64_t dropped, Unjudged unjudged) {
  const ExecMessage& m = *msg;
  const ExecImage image = msg.client().describe(m);
  if (m.version >= kVersionSequence && image.script) {
    (void)decide_file(m, *image.script, true, m.process.uid, dropped, unjudged, nullptr);
  } else if (image.target) {
    (void)decide_file(m, image.target->executable, false, m.process.uid, dropped, unjudged,
                      nullptr);
  }
  msg.reset();
  inflight_->leave();
}

void Authoriser::record_unseen(uint64_t count) {
  ExecRequest request;
  request.unjudged = Unjudged::kNoMemory;
  request.dropped = count;
  (void)decider_.decide(request);
}

AuthResult Authoriser::decide_file(const ExecMessage& msg, const ExecFile& file, bool is_script,
                                   std::optional<uid_t> uid, uint64_t dropped, Unjudged unjudged,
                                   AnswerClaim* claim, Described* described) {
  ExecRequest request;
  request.unjudged = unjudged;
  request.file = &file;
  // A path the record cannot hold whole is handed over cut, and says so.
  ExecFile cut;
  if (file.path.size() >= kPathBuffer) {
    cut = file;
    cut.path.resize(kPathBuffer - 1);
    cut.path_truncated = true;
    request.file = &cut;
  }
  request.is_script = is_script;
  request.pid = msg.process.pid;
  request.uid = uid;
  request.deadline_ns = msg.deadline_ns;
  request.dropped = dropped;
  request.claim = claim;
  request.open_error = msg.denied_unopenable.value_or(0);
  if (unjudged == Unjudged::kNo) request.ignore_marks = ignore_marks_;
  const AuthResult result = decider_.decide(request);
  if (described != nullptr && request.described) {
    described->known = true;
    described->interpreter = std::move(request.interpreter);
  }
  return result;
}

}  // namespace tervak::exec
