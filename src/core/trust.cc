/*
 * Implements the rules for signer scopes: writing them as text, testing one against another, and
 * merging them when a key is added again. In a scope that is held, an absent field sets no limit,
 * so covers lets it pass and insert replaces it with the other scope's value. push_scoped derives
 * the key id and hands over to insert, so both ways of adding an anchor meet the same duplicate
 * check.
 */
#include "core/trust.h"

#include <fmt/format.h>

#include <algorithm>

namespace tervak::core {

std::string_view serialized_name(Capability c) {
  // Any value but kPolicy comes out as "update", so a new Capability needs its own case here, in
  // debug_name and in parse_capability.
  return c == Capability::kPolicy ? "policy" : "update";
}

std::string_view debug_name(Capability c) { return c == Capability::kPolicy ? "Policy" : "Update"; }

std::optional<Capability> parse_capability(std::string_view serialized) {
  if (serialized == "policy") return Capability::kPolicy;
  if (serialized == "update") return Capability::kUpdate;
  return std::nullopt;
}

std::string debug_string(const AnchorCaps& caps) {
  std::string kinds = "None";
  if (caps.kinds) {
    kinds = "Some([";
    for (size_t i = 0; i < caps.kinds->size(); ++i) {
      if (i > 0) kinds += ", ";
      kinds += debug_name((*caps.kinds)[i]);
    }
    kinds += "])";
  }
  std::string mode = "None";
  if (caps.max_mode) mode = fmt::format("Some({})", display_name(*caps.max_mode));
  return fmt::format("AnchorCaps {{ kinds: {}, max_mode: {} }}", kinds, mode);
}

std::string scope_words(const AnchorCaps& caps) {
  // An empty kinds list is still a restriction: without a ceiling it gives "kinds: none; max mode:
  // any".
  if (caps.unrestricted()) return "any";
  std::string kinds;
  if (!caps.kinds) {
    kinds = "any";
  } else if (caps.kinds->empty()) {
    kinds = "none";
  } else {
    for (Capability c : *caps.kinds) {
      if (!kinds.empty()) kinds += ", ";
      kinds += serialized_name(c);
    }
  }
  const std::string_view mode = caps.max_mode ? serialized_name(*caps.max_mode) : "any";
  return fmt::format("kinds: {}; max mode: {}", kinds, mode);
}

bool covers(const AnchorCaps& own, const AnchorCaps& need) {
  bool kinds_ok = true;
  if (own.kinds) {
    // Own [policy] fails a need of [policy, update] at update. An empty needed list passes, since
    // all_of holds over nothing.
    kinds_ok = need.kinds && std::ranges::all_of(*need.kinds, [&](Capability c) {
                 return std::ranges::find(*own.kinds, c) != own.kinds->end();
               });
  }
  bool mode_ok = true;
  // This <= and the std::min in insert rely on Mode's values being ordered from lowest to highest.
  if (own.max_mode) mode_ok = need.max_mode && *need.max_mode <= *own.max_mode;
  return kinds_ok && mode_ok;
}

void TrustAnchors::insert(Anchor anchor) {
  // Matched by the full key, because different keys may share a key id.
  auto existing = std::ranges::find(anchors_, anchor.public_key, &Anchor::public_key);
  if (existing == anchors_.end()) {
    anchors_.push_back(std::move(anchor));
    return;
  }
  AnchorCaps& caps = existing->caps;
  const AnchorCaps& more = anchor.caps;
  if (!caps.kinds) {
    caps.kinds = more.kinds;
  } else if (more.kinds) {
    // Keeps the existing order. Merging [policy] with [update] leaves an empty list, which allows
    // nothing, and not an absent one, which would allow everything.
    std::erase_if(*caps.kinds, [&](Capability c) {
      return std::ranges::find(*more.kinds, c) == more.kinds->end();
    });
  }
  // Absent counts as above enforce, so the lower of the two is the other one.
  if (!caps.max_mode) {
    caps.max_mode = more.max_mode;
  } else if (more.max_mode) {
    caps.max_mode = std::min(*caps.max_mode, *more.max_mode);
  }
}

void TrustAnchors::push_scoped(const PublicKey& public_key, AnchorCaps caps) {
  insert(Anchor{std::move(caps), key_id_of(public_key), public_key});
}

}  // namespace tervak::core
