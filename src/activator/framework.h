// The extensions framework the activator talks to: a small stand-in of our own for hosts whose
// operating system has no system-extension service. A program creates one `Request` (activate,
// deactivate or describe an extension named by its bundle identifier), gives it a delegate and
// a queue, and submits it to an `ExtensionManager`; the manager answers only through the
// delegate's callbacks, each delivered as a task on the request's queue.
//
// `ExtensionManager` is the seam: production uses the registry-backed manager
// (registry_manager.h); tests script the callbacks.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace tervak::activator {

// What the framework knows of one installed (or offered) version of an extension.
struct ExtensionProperties {
  std::string bundle_identifier;
  std::string bundle_short_version;  // shown to people, never compared
  std::string bundle_version;        // the build number; decides replacements
  bool enabled = false;
  bool awaiting_user_approval = false;
  bool uninstalling = false;
  bool operator==(const ExtensionProperties&) const = default;
};

enum class ReplacementAction : int { kCancel = 0, kReplace = 1 };

// How a request completed: at once, or once the host has restarted.
enum class RequestResult : long { kCompleted = 0, kWillCompleteAfterReboot = 1 };

// A failure the framework reports: a numeric code and a sentence for people.
struct ExtensionError {
  long code = 0;
  std::string description;
  bool operator==(const ExtensionError&) const = default;
};

// The codes of this framework's failures. The activator interprets only kAuthorizationRequired.
namespace error_code {
inline constexpr long kUnknown = 1;                 // an I/O failure while changing the registry
inline constexpr long kRegistryUnusable = 2;        // unreadable, unsafe or corrupt registry
inline constexpr long kExtensionNotFound = 4;       // nothing to deactivate, or no executable
inline constexpr long kValidationFailed = 9;        // the offered extension is not acceptable
inline constexpr long kRequestCanceled = 11;        // the delegate cancelled a replacement
inline constexpr long kRequestBusy = 12;            // another request holds the registry
inline constexpr long kAuthorizationRequired = 13;  // the caller may not change extensions
}  // namespace error_code

// The stand-in for the main dispatch queue: a FIFO of tasks run one at a time on the thread
// that calls `run`. `async` is thread-safe; everything else belongs to the running thread.
class MainQueue {
 public:
  void async(std::function<void()> task);
  // Parks the calling thread and runs tasks as they arrive, forever: the program leaves only
  // by exiting from a task. Returns only after `stop`.
  void run();
  // Runs tasks until none is queued (tasks queued meanwhile included), then returns. Tests.
  void run_until_idle();
  // Makes `run` return once the current task ends.
  void stop();

 private:
  bool pop(std::function<void()>& task, bool wait) TERVAK_EXCLUDES(mu_);

  platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<std::function<void()>> tasks_ TERVAK_GUARDED_BY(mu_);
  bool stopped_ TERVAK_GUARDED_BY(mu_) = false;
};

class Request;

// The callbacks of one request, all delivered on the request's queue. The closing callbacks
// are did_finish, did_fail and found_properties; a request gets exactly one of them.
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  // A version of the extension is installed already; the answer decides whether `offered`
  // replaces `existing`.
  virtual ReplacementAction action_for_replacing(const Request& request,
                                                 const ExtensionProperties& existing,
                                                 const ExtensionProperties& offered) = 0;
  virtual void needs_user_approval(const Request& request) = 0;
  virtual void did_finish(const Request& request, RequestResult result) = 0;
  virtual void did_fail(const Request& request, const ExtensionError& error) = 0;
  // The answer to a properties request, in the registry's order; empty when none is installed.
  virtual void found_properties(const Request& request,
                                const std::vector<ExtensionProperties>& properties) = 0;
};

class Request {
 public:
  enum class Kind { kActivation, kDeactivation, kProperties };

  static std::shared_ptr<Request> activation(std::string identifier, MainQueue& queue);
  static std::shared_ptr<Request> deactivation(std::string identifier, MainQueue& queue);
  static std::shared_ptr<Request> properties(std::string identifier, MainQueue& queue);

  Kind kind() const { return kind_; }
  const std::string& identifier() const { return identifier_; }
  MainQueue& queue() const { return *queue_; }
  // The delegate is not owned and must outlive the request's closing callback.
  void set_delegate(RequestDelegate* delegate) { delegate_ = delegate; }
  RequestDelegate* delegate() const { return delegate_; }

  Request(Kind kind, std::string identifier, MainQueue& queue)
      : kind_(kind), identifier_(std::move(identifier)), queue_(&queue) {}

 private:
  Kind kind_;
  std::string identifier_;
  MainQueue* queue_;
  RequestDelegate* delegate_ = nullptr;
};

class ExtensionManager {
 public:
  virtual ~ExtensionManager() = default;
  // Takes the request over; its outcome arrives through its delegate on its queue.
  virtual void submit_request(std::shared_ptr<Request> request) = 0;
};

}  // namespace tervak::activator
