// The exec-authorisation source: the kernel asks before a new program image runs, and a client
// answers allow or deny. This header is the narrow interface the authoriser is written against; the
// Linux implementation is fanotify (fanotify.cc), and tests drive the authoriser through a
// scripted fake (tests/support/exec_auth_fake.h).
//
// Lifecycle: a factory creates a client with a message handler; `subscribe` starts the flow of
// exec messages; the handler receives each message on the client's one delivery thread, one at a
// time, and the message is valid for the duration of the call. To keep a message beyond the
// handler, take a `MessageRef` (which retains it through the client and releases it when the
// last copy goes). Every held message must be answered with `respond` exactly once, and every
// retain is matched by one release. `unsubscribe` stops new messages; messages already on their
// way are still delivered. A client must outlive every reference to its messages.
//
// A source may deliver a message before it has looked at the file: the handler runs on the one
// thread that also answers deadlines, so it must never wait on a file system. `describe` then
// does that work later, on the caller's thread. Every answer the source gives on its own (at a
// deadline, or for an exec it could not hand over) is either the answer claimed for the message
// or allow, and a message it allowed unasked is still delivered, flagged, so it is recorded. So is
// an exec the kernel denied itself, because it could not open the file for the client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "platform/os_programs.h"

namespace tervak::exec {

class IgnoreMarks;

// Message versions, as the version field counts them: from kVersionSequence on, messages carry a
// sequence number and, for a script exec, the script file.
inline constexpr uint32_t kVersionSequence = 2;

// The file's status as the kernel saw it when the exec opened it.
struct FileStatus {
  int64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // seconds * 1e9 + nanoseconds
  int64_t ctime_ns = 0;
  uint32_t uid = 0;
  uint32_t mode = 0;
};

// A file by identity: device and inode.
struct FileId {
  int64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct ExecFile {
  std::string path;
  // The path is not the whole path (the source could not give it in full).
  bool path_truncated = false;
  FileStatus status;
  // An open, read-only descriptor of the very file being executed, owned by the message and
  // valid while the message is; -1 when the source has none. Read it with pread: it is shared.
  int fd = -1;
  // The program interpreter the kernel opens next for this program (the dynamic loader named by
  // an ELF program's PT_INTERP), as the exec'ing process sees it, for a source that knows it on
  // arrival; others find it with `loader_of`.
  std::optional<FileId> interpreter;
};

// Linux execs carry no code signature, so no signer is carried here.
struct ExecProcess {
  pid_t pid = 0;
  std::optional<uid_t> uid;  // when the source knows it on arrival
  ExecFile executable;
};

// Why the source itself allowed an exec that it still delivers, only to be recorded.
enum class AllowedUnjudged {
  kDescriptorCap,  // the agent held as many execs as its descriptors allow
};

enum class ExecEventType {
  kAuthExec,    // the exec waits for an answer
  kNotifyExec,  // the exec already went ahead; answers are ignored
  kOther,
};

struct ExecMessage {
  uint32_t version = 0;
  // Monotonic-clock nanoseconds (CLOCK_MONOTONIC) by which the message must be answered.
  uint64_t deadline_ns = 0;
  uint64_t seq_num = 0;  // from kVersionSequence on
  ExecEventType event_type = ExecEventType::kAuthExec;
  // The process performing the exec.
  ExecProcess process;
  // The new program image. Always present, except in a script message from a source that sees the
  // script and its interpreter as two execs (Linux): there only the script is judged, and the
  // interpreter arrives as a message of its own.
  std::optional<ExecProcess> target;
  // For a script exec (from kVersionSequence on): the script file.
  std::optional<ExecFile> script;
  // Set when the exec has already been allowed by the source; nothing may answer it again.
  std::optional<AllowedUnjudged> allowed_unjudged;
  // Set when the kernel could not open the exec's file for this client (a file system that refuses
  // the agent, a file gone meanwhile) and denied the exec itself: the error of that open, 0 when
  // the kernel did not say. Nothing may answer it; it is delivered only to be recorded. Its file
  // has no descriptor, and no path unless the source knows one.
  std::optional<int> denied_unopenable;
  // Execs the source let through unseen because it could not even allocate their messages,
  // since the previous message that carried such a count.
  uint64_t unseen_no_memory = 0;
};

// The file side of a message, once examined: the target (absent for a Linux script message) and
// the script.
struct ExecImage {
  std::optional<ExecProcess> target;
  std::optional<ExecFile> script;
};

enum class AuthResult { kAllow, kDeny };

// Why a client could not be created. The authoriser turns each into its start failure.
enum class ClientFailure {
  kInvalidArgument,  // includes a kernel without exec permission events
  kInternal,
  kNotPrivileged,  // not root, or a security module refused the group
  kTooManyClients,
};

struct ClientError {
  ClientFailure failure;
  Error error;
};

class ExecAuthClient {
 public:
  using Handler = std::function<void(ExecAuthClient&, const ExecMessage&)>;

  virtual ~ExecAuthClient() = default;

  // Starts the flow of exec messages (exec authorisations only).
  virtual Result<void> subscribe() = 0;
  // Stops new messages; messages already on their way are still delivered to the handler.
  virtual Result<void> unsubscribe() = 0;
  // Answers a held message. A second answer to the same message is refused with an error and
  // never reaches the kernel; a notification message accepts any answer and ignores it.
  virtual Result<void> respond(const ExecMessage& msg, AuthResult result) = 0;
  // Keeps a message alive after the handler returned; use MessageRef rather than calling these.
  virtual void retain(const ExecMessage& msg) = 0;
  virtual void release(const ExecMessage& msg) = 0;
  // Execs performed by this process are answered allow by the client itself, never delivered.
  virtual Result<void> mute_process(pid_t pid) = 0;

  // The first half of handing the source over to a new image of the agent: stops reading new
  // messages, so every exec not yet read stays queued in the kernel for whoever reads next, while
  // the messages already delivered are answered as ever and their deadlines kept. Returns once no
  // further message can reach the handler. False: this source cannot be handed over.
  virtual bool pause() { return false; }
  // The second half: answers whatever is still unanswered (its claim, or allow), ends the
  // client's threads and gives up the source's descriptor, which stays open across an exec,
  // marks and queue intact. The client answers nothing after this; its messages may still be
  // released. Only after `pause`.
  virtual Result<int> hand_over() {
    return fail(ErrorKind::kUnsupported, "this exec source cannot be handed over");
  }

  // The message's files with their paths and status. May touch the file system: never call it
  // on the delivery thread. A source that fills them on arrival returns them as they are.
  virtual ExecImage describe(const ExecMessage& msg) { return {msg.target, msg.script}; }
  // The loader the kernel opens next for `file` of `msg` (its ELF program interpreter), as the
  // exec'ing process sees it; nullopt when there is none. Asked only once the file is allowed.
  // May touch the file system: never call it on the delivery thread.
  virtual std::optional<FileId> loader_of(const ExecMessage& msg, const ExecFile& file) {
    (void)msg;
    return file.interpreter;
  }
  // The identity of the message's file as the kernel already holds it, asking no file system
  // (safe on the delivery thread); nullopt when the source cannot tell without a look. A source
  // that fills the target on arrival gives its status.
  virtual std::optional<FileId> arrival_id(const ExecMessage& msg) {
    if (!msg.target) return std::nullopt;
    const FileStatus& st = msg.target->executable.status;
    return FileId{st.dev, st.ino};
  }
  // As `loader_of`, for a file whose program interpreter `path` its headers were already found
  // to name: only its resolution is left. May touch the file system.
  virtual std::optional<FileId> loader_at(const ExecMessage& msg, const ExecFile& file,
                                          const std::string& path) {
    (void)msg;
    (void)path;
    return file.interpreter;
  }
  // The user id of the process performing the exec, when known. May touch /proc.
  virtual std::optional<uid_t> process_uid(const ExecMessage& msg) { return msg.process.uid; }
  // Names the answer the message will get, before it is recorded: from now on an answer the
  // source gives on its own (its deadline) is this one. False when the message has already been
  // answered (then it was allowed), so the caller records that instead of its verdict. A later
  // claim replaces an earlier one while the message is unanswered.
  virtual bool claim(const ExecMessage& msg, AuthResult result) = 0;
  // Set once the source has failed for good (its delivery thread ended); the kernel then
  // allows whatever was held. Never reset.
  virtual std::optional<Error> failure() const { return std::nullopt; }
  // Monotonic nanoseconds at which the delivery thread last proved alive; 0 when the source
  // keeps no such beat.
  virtual uint64_t heartbeat_ns() const { return 0; }
  // Lets `marks` (ignore_marks.h) mark files in this source's group until the group closes. A
  // source with no such group leaves `marks` unattached, and nothing is ever marked.
  virtual void attach_ignore_marks(IgnoreMarks& marks) { (void)marks; }
};

// A counted reference to a retained message: construction retains, each copy retains, and each
// destruction (or reset) releases, all through the client.
class MessageRef {
 public:
  MessageRef() = default;
  MessageRef(ExecAuthClient& client, const ExecMessage& msg) : client_(&client), msg_(&msg) {
    client_->retain(*msg_);
  }
  MessageRef(const MessageRef& o) : client_(o.client_), msg_(o.msg_) {
    if (msg_) client_->retain(*msg_);
  }
  MessageRef(MessageRef&& o) noexcept
      : client_(std::exchange(o.client_, nullptr)), msg_(std::exchange(o.msg_, nullptr)) {}
  MessageRef& operator=(MessageRef o) noexcept {
    std::swap(client_, o.client_);
    std::swap(msg_, o.msg_);
    return *this;
  }
  ~MessageRef() { reset(); }

  void reset() {
    if (msg_) client_->release(*std::exchange(msg_, nullptr));
    client_ = nullptr;
  }
  explicit operator bool() const { return msg_ != nullptr; }
  const ExecMessage& operator*() const { return *msg_; }
  const ExecMessage* operator->() const { return msg_; }
  ExecAuthClient& client() const { return *client_; }

 private:
  ExecAuthClient* client_ = nullptr;
  const ExecMessage* msg_ = nullptr;
};

using ClientResult = std::expected<std::unique_ptr<ExecAuthClient>, ClientError>;
using ClientFactory = std::function<ClientResult(ExecAuthClient::Handler)>;

}  // namespace tervak::exec
