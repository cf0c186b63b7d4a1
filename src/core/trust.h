// Trust anchors: the public keys the agent accepts as signers, each scoped to the document kinds
// it may sign and the highest policy mode it may impose. The list is built single-threaded
// (at start-up or on reload) and then only read; readers may share it without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/policy.h"

namespace tervak::core {

// A document kind an anchor may sign.
enum class Capability : uint8_t { kPolicy, kUpdate };
std::string_view serialized_name(Capability c);  // "policy", "update"
std::string_view debug_name(Capability c);       // "Policy", "Update"
std::optional<Capability> parse_capability(std::string_view serialized);

// An anchor's scope, or a needed scope. Absent fields are unrestricted.
struct AnchorCaps {
  // The kinds it may sign, in the order given; an empty list allows nothing.
  std::optional<std::vector<Capability>> kinds;
  // The highest policy mode it may sign.
  std::optional<Mode> max_mode;

  // Neither kinds nor a ceiling.
  bool unrestricted() const { return !kinds && !max_mode; }
  bool operator==(const AnchorCaps&) const = default;
};

// "AnchorCaps { kinds: Some([Policy, Update]), max_mode: Some(Audit) }", with None for an absent
// field: the form of the out-of-scope message.
std::string debug_string(const AnchorCaps& caps);

// The scope in the operator's words, as keygen's options name it: "any" when unrestricted;
// otherwise "kinds: policy, update; max mode: enforce", an absent part written "any" and an
// empty kinds list "none". The form of log lines and of tervak-ctl's output.
std::string scope_words(const AnchorCaps& caps);

// Whether `own` allows everything `need` asks for: kinds (an absent own list allows all; an
// absent needed list is then not covered; otherwise every needed kind must be in own's list) and
// mode (an absent own ceiling allows all; an absent needed ceiling is then not covered;
// otherwise need's ceiling must not exceed own's).
bool covers(const AnchorCaps& own, const AnchorCaps& need);

struct Anchor {
  AnchorCaps caps;
  KeyId key_id{};  // the first 8 bytes of SHA-256(public_key)
  PublicKey public_key{};
  bool operator==(const Anchor&) const = default;
};

// The ordered anchor list, in insertion order, with at most one anchor per public key. Two keys
// may share a key id; verification tries each in list order.
class TrustAnchors {
 public:
  // Appends the anchor, or, when an anchor with the same public key is present, narrows that one
  // (in place) to the intersection of both scopes and discards the new one: a key listed twice
  // can only lose rights. REQUIRES: anchor.key_id is the key id of anchor.public_key.
  void insert(Anchor anchor);
  // insert() of the anchor made of the key, its derived key id and the scope.
  void push_scoped(const PublicKey& public_key, AnchorCaps caps);

  const std::vector<Anchor>& anchors() const { return anchors_; }
  size_t size() const { return anchors_.size(); }
  bool empty() const { return anchors_.empty(); }
  std::vector<Anchor>::const_iterator begin() const { return anchors_.begin(); }
  std::vector<Anchor>::const_iterator end() const { return anchors_.end(); }

 private:
  std::vector<Anchor> anchors_;
};

}  // namespace tervak::core
