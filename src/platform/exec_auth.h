// The exec-authorisation source: the kernel asks before a new program image runs, and a client
// answers allow or deny. This header is the narrow interface the shim is written against; the
// Linux implementation is fanotify (exec_auth_fanotify.cc), and tests drive the shim through a
// scripted fake (tests/support/exec_auth_fake.h).
//
// Lifecycle: a factory creates a client with a message handler; `subscribe` starts the flow of
// exec messages; the handler receives each message on the client's one delivery thread, one at a
// time, and the message is valid for the duration of the call. To keep a message beyond the
// handler, take a `MessageRef` (which retains it through the client and releases it when the
// last copy goes). Every held message must be answered with `respond` exactly once, and every
// retain is matched by one release. `unsubscribe` stops new messages; messages already on their
// way are still delivered. A client must outlive every reference to its messages.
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

namespace tervak::platform {

// Message versions, as the version field counts them: from kVersionSequence on, messages carry a
// sequence number and, for a script exec, the script file; from kVersionCategory on, a process
// carries its code-signing validation category.
inline constexpr uint32_t kVersionSequence = 2;
inline constexpr uint32_t kVersionCategory = 10;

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

struct ExecFile {
  std::string path;
  // The path is not the whole path (the source could not give it in full).
  bool path_truncated = false;
  FileStatus status;
  // An open, read-only descriptor of the very file being executed, owned by the message and
  // valid while the message is; -1 when the source has none. Read it with pread: it is shared.
  int fd = -1;
};

struct ExecProcess {
  pid_t pid = 0;
  uint32_t cs_flags = 0;     // code-signing flags; 0 on Linux
  int32_t cs_category = -1;  // validation category, from kVersionCategory on; -1 unknown
  bool is_platform_binary = false;
  std::string team_id;  // empty on Linux
  ExecFile executable;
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
};

enum class AuthResult { kAllow, kDeny };

// Why a client could not be created. The shim turns each into its start code.
enum class ClientFailure {
  kInvalidArgument,  // includes a kernel without exec permission events
  kInternal,
  kNotEntitled,
  kNotPrivileged,  // not root
  kNotPermitted,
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

// True when a file may count as part of the operating system without being judged: it lies
// under one of the system prefixes ("/usr/", "/bin/", "/sbin/", "/System/", "/Library/Apple/",
// "/private/etc/security/", compared as exact bytes, never under "/System/Volumes/"), is owned by
// root and is writable by neither its group nor others.
bool is_platform_binary(std::string_view path, uint32_t uid, uint32_t mode);

}  // namespace tervak::platform
