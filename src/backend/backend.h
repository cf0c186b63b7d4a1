// The source of observed program starts. A backend feeds each observation to the pipeline, on
// the caller's thread, until its source ends, the pipeline asks to stop, or an error occurs.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "backend/observed_exec.h"
#include "core/error.h"

namespace tervak::backend {

enum class Flow { kContinue, kStop };

// Judges and records one observation; returns whether the backend should go on.
using Pipeline = std::function<Flow(const ObservedExec&)>;

class EnforcementBackend {
 public:
  virtual ~EnforcementBackend() = default;
  // The display name, as the watch banner shows it.
  virtual std::string name() const = 0;
  // Whether the backend can enforce in real time.
  virtual bool available() const = 0;
  // Runs until the source ends, the pipeline returns kStop, or an error occurs.
  virtual Result<void> observe(const Pipeline& pipeline) = 0;
};

inline constexpr char kNotWired[] =
    "real-time observation is not wired on this platform/build; use 'watch --replay <file>' to "
    "drive the pipeline from a captured stream";

// A platform backend this build cannot drive from `watch`: it has a name and nothing else.
class Named final : public EnforcementBackend {
 public:
  Named(std::string name, bool available) : name_(std::move(name)), available_(available) {}
  std::string name() const override { return name_; }
  bool available() const override { return available_; }
  Result<void> observe(const Pipeline&) override {
    return fail(ErrorKind::kUnsupported, "{}", kNotWired);
  }

 private:
  std::string name_;
  bool available_;
};

}  // namespace tervak::backend
