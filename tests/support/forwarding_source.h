// An exec source that passes every call to the running kernel's fanotify client, for a test to
// look at or change one step (override it, and call the base). Every call of the source
// interface is passed on, so a test over it runs the production path, new calls included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "exec/fanotify.h"
#include "exec/source.h"

namespace tervak::testing {

class ForwardingSource : public exec::ExecAuthClient {
 public:
  // A `Derived` over a fanotify client of the default options, its messages handed to `handler`
  // as from the wrapper. `made`, when given, is told the wrapper.
  template <typename Derived>
  static exec::ClientResult make(Handler handler, Derived** made = nullptr) {
    auto self = std::make_unique<Derived>();
    Derived* raw = self.get();
    auto inner = exec::new_fanotify_client(
        [raw, handler](exec::ExecAuthClient&, const exec::ExecMessage& m) { handler(*raw, m); });
    if (!inner) return std::unexpected(std::move(inner.error()));
    self->inner_ = std::move(*inner);
    if (made != nullptr) *made = raw;
    return self;
  }

  Result<void> subscribe() override { return inner_->subscribe(); }
  Result<void> unsubscribe() override { return inner_->unsubscribe(); }
  Result<void> respond(const exec::ExecMessage& m, exec::AuthResult r) override {
    return inner_->respond(m, r);
  }
  void retain(const exec::ExecMessage& m) override { inner_->retain(m); }
  void release(const exec::ExecMessage& m) override { inner_->release(m); }
  Result<void> mute_process(pid_t pid) override { return inner_->mute_process(pid); }
  bool pause() override { return inner_->pause(); }
  Result<int> hand_over() override { return inner_->hand_over(); }
  exec::ExecImage describe(const exec::ExecMessage& m) override { return inner_->describe(m); }
  std::optional<exec::FileId> loader_of(const exec::ExecMessage& m,
                                        const exec::ExecFile& f) override {
    return inner_->loader_of(m, f);
  }
  std::optional<exec::FileId> arrival_id(const exec::ExecMessage& m) override {
    return inner_->arrival_id(m);
  }
  std::optional<exec::FileId> loader_at(const exec::ExecMessage& m, const exec::ExecFile& f,
                                        const std::string& path) override {
    return inner_->loader_at(m, f, path);
  }
  std::optional<uid_t> process_uid(const exec::ExecMessage& m) override {
    return inner_->process_uid(m);
  }
  bool claim(const exec::ExecMessage& m, exec::AuthResult r) override {
    return inner_->claim(m, r);
  }
  std::optional<Error> failure() const override { return inner_->failure(); }
  uint64_t heartbeat_ns() const override { return inner_->heartbeat_ns(); }
  void attach_ignore_marks(exec::IgnoreMarks& marks) override {
    inner_->attach_ignore_marks(marks);
  }

 private:
  std::unique_ptr<exec::ExecAuthClient> inner_;
};

}  // namespace tervak::testing
