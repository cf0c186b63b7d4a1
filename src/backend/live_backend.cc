#include "backend/live_backend.h"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include "backend/pipeline.h"
#include "exec/fanotify.h"
#include "platform/mutex.h"
#include "platform/stop_signal.h"

namespace tervak::backend {

namespace {

using namespace std::chrono_literals;

// How often the caller's thread looks at the stop flag while nothing arrives.
constexpr auto kStopPoll = 200ms;

// Single producer (the delivery thread), single consumer (the caller's thread).
class Handoff {
 public:
  // Blocks while full, unless closed; what arrives after closing is dropped.
  void push(ObservedExec o) {
    platform::MutexLock lock(mu_);
    while (!closed_ && queue_.size() >= kLiveQueueCapacity) not_full_.wait(mu_);
    if (closed_) return;
    queue_.push_back(std::move(o));
    not_empty_.notify_one();
  }
  std::optional<ObservedExec> pop(std::chrono::milliseconds wait) {
    platform::MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    // One that arrives just as the wait runs out is still taken.
    while (queue_.empty()) {
      if (!not_empty_.wait_until(mu_, until) && queue_.empty()) return std::nullopt;
    }
    ObservedExec o = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return o;
  }
  void close() {
    platform::MutexLock lock(mu_);
    closed_ = true;
    not_full_.notify_all();
  }

 private:
  platform::Mutex mu_;
  platform::CondVar not_empty_, not_full_;
  std::deque<ObservedExec> queue_ TERVAK_GUARDED_BY(mu_);
  bool closed_ TERVAK_GUARDED_BY(mu_) = false;
};

}  // namespace

LiveBackend::LiveBackend(std::string name, exec::ClientFactory factory)
    : name_(std::move(name)), factory_(std::move(factory)) {}

Result<void> LiveBackend::observe(const Pipeline& pipeline) {
  TERVAK_TRY(platform::catch_stop_signals());
  Handoff handoff;
  auto client = factory_([&](exec::ExecAuthClient& c, const exec::ExecMessage& msg) {
    if (msg.event_type != exec::ExecEventType::kNotifyExec) return;
    ObservedExec o;
    o.pid = static_cast<uint32_t>(msg.process.pid);
    // Notifications hold no exec, so naming the file here delays nothing but the next sighting.
    const exec::ExecImage image = c.describe(msg);
    if (image.target) {
      o.image_path = image.target->executable.path;
    } else if (image.script) {
      o.image_path = image.script->path;
    } else {
      return;
    }
    handoff.push(std::move(o));
  });
  if (!client) return fail(std::move(client.error().error).context("start real-time observation"));
  // This process starts no programs worth observing; never see our own.
  (void)(*client)->mute_process(::getpid());
  TERVAK_TRY_CTX((*client)->subscribe(), "start real-time observation");

  while (!platform::STOP.load(std::memory_order_relaxed)) {
    auto o = handoff.pop(kStopPoll);
    if (!o) continue;
    if (pipeline(*o) == Flow::kStop) break;
  }
  // Let a delivery thread held on a full queue go before the client is torn down.
  handoff.close();
  (void)(*client)->unsubscribe();
  client->reset();
  return {};
}

exec::ClientFactory fanotify_notify_factory() {
  return [](exec::ExecAuthClient::Handler handler) {
    exec::FanotifyOptions options;
    options.mode = exec::FanotifyMode::kNotify;
    return exec::new_fanotify_client(std::move(handler), std::move(options));
  };
}

}  // namespace tervak::backend
