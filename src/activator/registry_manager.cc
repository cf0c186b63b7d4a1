/*
 * Carries out activation, deactivation and property requests against the registry directory and
 * reports the outcome to the request's delegate. A submitted request runs on its own queue, where
 * the identifier is checked before the handler for its kind is chosen. The handlers open the
 * registry afresh, so no records are cached between requests. The two that change it keep one
 * Registry object from reading the records to committing them, so its lock covers the whole
 * change.
 */
#include "activator/registry_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "activator/registry.h"
#include "activator/registry_format.h"
#include "platform/fs.h"

namespace tervak::activator {
namespace {

// The registry's records for `identifier` that are in force (not on their way out).
auto installed_of(const std::vector<ExtensionProperties>& records, const std::string& identifier) {
  std::vector<ExtensionProperties> out;
  // Copies in file order, so the last element is the most recently recorded one.
  for (const ExtensionProperties& p : records) {
    if (p.bundle_identifier == identifier && !p.uninstalling) out.push_back(p);
  }
  return out;
}

// Works on its own copy, because Registry hands out its records by const reference. Records marked
// uninstalling are dropped as well, unlike in installed_of.
std::vector<ExtensionProperties> without(std::vector<ExtensionProperties> records,
                                         const std::string& identifier) {
  std::erase_if(records,
                [&](const ExtensionProperties& p) { return p.bundle_identifier == identifier; });
  return records;
}

// "/opt/x/agent" gives "agent" and a bare "agent" is returned whole; a path ending in '/' gives an
// empty name, which activate refuses.
std::string file_name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void RegistryManager::submit_request(std::shared_ptr<Request> request) {
  // The captured shared_ptr keeps the request alive until the task has run. `this` is a plain
  // pointer, so the manager must outlive the tasks it has queued.
  request->queue().async([this, request] { run(*request); });
}

void RegistryManager::run(const Request& request) const {
  RequestDelegate& d = *request.delegate();
  // The identifier becomes a directory name under the root and a field in the records file. This
  // check keeps '/', a leading '.', tabs and newlines out of both, and the handlers rely on it.
  if (!valid_identifier(request.identifier())) {
    d.did_fail(request, {error_code::kValidationFailed,
                         "\"" + printable(request.identifier()) + "\" is not a bundle identifier"});
    return;
  }
  switch (request.kind()) {
    case Request::Kind::kActivation:
      return activate(request);
    case Request::Kind::kDeactivation:
      return deactivate(request);
    case Request::Kind::kProperties:
      return describe(request);
  }
}

void RegistryManager::describe(const Request& request) const {
  RequestDelegate& d = *request.delegate();
  // A missing root reads as an empty registry, so the delegate then gets an empty list instead of
  // a failure.
  auto reg = Registry::open(root_, Registry::Access::kRead);
  if (!reg) return d.did_fail(request, reg.error());
  std::vector<ExtensionProperties> found;
  for (const ExtensionProperties& p : reg->records()) {
    if (p.bundle_identifier == request.identifier()) found.push_back(p);
  }
  d.found_properties(request, found);
}

void RegistryManager::activate(const Request& request) const {
  RequestDelegate& d = *request.delegate();
  if (euid_ != 0) {
    return d.did_fail(
        request, {error_code::kAuthorizationRequired, "activating an extension requires root"});
  }
  const std::string name = file_name_of(offered_.executable_path);
  // format_registry writes versions unchecked, so a bad one stored here would make parse_registry
  // refuse the whole file on the next open, for every extension.
  if (!valid_version(offered_.short_version) || !valid_version(offered_.bundle_version) ||
      name.empty() || name == "." || name == "..") {
    return d.did_fail(
        request,
        {error_code::kValidationFailed,
         "the offered extension's versions (\"" + printable(offered_.short_version) + "\", \"" +
             printable(offered_.bundle_version) + "\") or executable name are not acceptable"});
  }
  // The executable is opened once, before anything changes, and copied from this descriptor.
  auto exe = platform::UniqueFd::without_fs(
      ::open(offered_.executable_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!exe.valid()) {
    // errno is saved before the message is built, since the string work may change it.
    const int err = errno;
    return d.did_fail(
        request, {err == ENOENT ? error_code::kExtensionNotFound : error_code::kValidationFailed,
                  "cannot open the extension's executable " + offered_.executable_path + ": " +
                      std::strerror(err)});
  }
  struct stat st;
  // Opening a directory for reading succeeds, and O_NONBLOCK lets a FIFO open without waiting for
  // a writer, so the type is checked here on the descriptor that will be copied.
  if (::fstat(exe.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return d.did_fail(request, {error_code::kValidationFailed, "the extension's executable " +
                                                                   offered_.executable_path +
                                                                   " is not a regular file"});
  }

  // Opened only after the checks above, so a request they refuse does not create the root. The
  // lock is held while the delegate decides, and other requests for a change get kRequestBusy
  // meanwhile.
  auto reg = Registry::open(root_, Registry::Access::kCreate);
  if (!reg) return d.did_fail(request, reg.error());
  const ExtensionProperties offered{request.identifier(), offered_.short_version,
                                    offered_.bundle_version, /*enabled=*/true};
  const auto installed = installed_of(reg->records(), request.identifier());
  // A first installation does not ask the delegate. The empty test must come first, as back()
  // needs an element.
  if (!installed.empty() &&
      d.action_for_replacing(request, installed.back(), offered) != ReplacementAction::kReplace) {
    return d.did_fail(request, {error_code::kRequestCanceled,
                                "the replacement of " + installed.back().bundle_version + " by " +
                                    offered.bundle_version + " was cancelled"});
  }
  // The copy precedes the record, so when it fails the records file has not been touched.
  if (auto ok = reg->install_executable(request.identifier(), name, exe.get()); !ok) {
    return d.did_fail(request, ok.error());
  }
  // The new record goes to the end: activating a in a, b, c leaves b, c, a.
  auto records = without(reg->records(), request.identifier());
  records.push_back(offered);
  if (auto ok = reg->commit(std::move(records)); !ok) return d.did_fail(request, ok.error());
  d.did_finish(request, RequestResult::kCompleted);
}

void RegistryManager::deactivate(const Request& request) const {
  RequestDelegate& d = *request.delegate();
  if (euid_ != 0) {
    return d.did_fail(
        request, {error_code::kAuthorizationRequired, "deactivating an extension requires root"});
  }
  auto reg = Registry::open(root_, Registry::Access::kUpdate);
  if (!reg) return d.did_fail(request, reg.error());
  // With kUpdate a missing root has no records, so the request ends here, before the two calls
  // below that need the root to exist.
  if (installed_of(reg->records(), request.identifier()).empty()) {
    return d.did_fail(request,
                      {error_code::kExtensionNotFound, request.identifier() + " is not installed"});
  }
  const std::string name = file_name_of(offered_.executable_path);
  // The records go last, so after a failure in either step the extension is still listed and the
  // request can be repeated; an executable that is already gone is no error. The name is derived
  // as in activate, so both must be offered the same file name.
  if (auto ok = reg->remove_executable(request.identifier(), name); !ok) {
    return d.did_fail(request, ok.error());
  }
  if (auto ok = reg->commit(without(reg->records(), request.identifier())); !ok) {
    return d.did_fail(request, ok.error());
  }
  d.did_finish(request, RequestResult::kCompleted);
}

}  // namespace tervak::activator
