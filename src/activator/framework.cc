/*
 * Runs queued tasks in order on the calling thread and builds the three kinds of request. Both run
 * loops take one task at a time through pop, which releases the lock before the task starts, so a
 * task may itself queue more work or stop the queue.
 */
#include "activator/framework.h"

namespace tervak::activator {

void MainQueue::async(std::function<void()> task) {
  {
    platform::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool MainQueue::pop(std::function<void()>& task, bool wait) {
  platform::MutexLock lock(mu_);
  if (wait) {
    while (!stopped_ && tasks_.empty()) cv_.wait(mu_);
  }
  // A stop wins over waiting tasks: whatever is still queued stays unrun, and a later run returns
  // at once.
  if (stopped_ || tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

void MainQueue::run() {
  std::function<void()> task;
  while (pop(task, /*wait=*/true)) task();
}

void MainQueue::run_until_idle() {
  std::function<void()> task;
  while (pop(task, /*wait=*/false)) task();
}

void MainQueue::stop() {
  {
    platform::MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<Request> Request::activation(std::string identifier, MainQueue& queue) {
  return std::make_shared<Request>(Kind::kActivation, std::move(identifier), queue);
}
std::shared_ptr<Request> Request::deactivation(std::string identifier, MainQueue& queue) {
  return std::make_shared<Request>(Kind::kDeactivation, std::move(identifier), queue);
}
std::shared_ptr<Request> Request::properties(std::string identifier, MainQueue& queue) {
  return std::make_shared<Request>(Kind::kProperties, std::move(identifier), queue);
}

}  // namespace tervak::activator
