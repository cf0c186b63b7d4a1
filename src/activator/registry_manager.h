// The production framework: requests carried out against the on-disk registry (registry.h).
//
//   activation:   root only. When a version of the extension is installed, the delegate decides
//                 whether the offered one replaces it (a cancel fails the request with
//                 kRequestCanceled). Copies the offered executable into the registry, records it
//                 with its short version and build number, enabled, in place of the old record,
//                 and completes at once. Root's request is its own approval, so this framework
//                 never asks for a user's approval.
//   deactivation: root only. Removes the extension's executable and records; nothing installed
//                 fails with kExtensionNotFound.
//   properties:   anyone who can read the registry. The records of the extension, in order.
//
// Each request runs as one task on its queue, and every callback is made from that task, so
// all of them arrive on the queue's thread. Every failure, an unusable registry included,
// reaches the delegate's failure callback with a code and a description.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "activator/framework.h"

namespace tervak::activator {

// The extension this build offers: its executable and the versions it is installed under.
struct OfferedExtension {
  std::string executable_path;
  std::string short_version;
  std::string bundle_version;
};

class RegistryManager final : public ExtensionManager {
 public:
  // `root`: the registry directory; `euid`: the caller's effective user id.
  RegistryManager(std::string root, OfferedExtension offered, uid_t euid)
      : root_(std::move(root)), offered_(std::move(offered)), euid_(euid) {}

  void submit_request(std::shared_ptr<Request> request) override;

 private:
  void run(const Request& request) const;
  void activate(const Request& request) const;
  void deactivate(const Request& request) const;
  void describe(const Request& request) const;

  std::string root_;
  OfferedExtension offered_;
  uid_t euid_;
};

}  // namespace tervak::activator
