#include "state/refresh.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "connector/local_connector.h"
#include "core/signed.h"
#include "platform/diag.h"
#include "state/history.h"
#include "state/store_io.h"

namespace tervak::state {

namespace {

using core::DocKind;

// What differs between the kinds.
template <typename T>
struct KindTraits;

template <>
struct KindTraits<core::PolicyDoc> {
  static constexpr DocKind kKind = DocKind::kPolicy;
  // A cached policy that no longer verifies must be visible: the host stops enforcing.
  static constexpr bool kRemembersRejection = true;
  // Each adopted policy is recorded for the operator's rollback (history.h).
  static constexpr bool kKeepsHistory = true;
  static bool for_this_host(const core::PolicyDoc&) { return true; }
};

template <>
struct KindTraits<core::PackageDoc> {
  static constexpr DocKind kKind = DocKind::kPackage;
  static constexpr bool kRemembersRejection = false;
  static constexpr bool kKeepsHistory = false;
  static bool for_this_host(const core::PackageDoc& doc) {
    return doc.platform == core::host_platform();
  }
};

template <typename T>
Sealed<T> seal(core::Verified<T> verified, std::vector<uint8_t> bytes) {
  const uint64_t version = verified.doc.version;
  return Sealed<T>{std::move(verified.doc), version,
                   std::move(bytes),        std::move(verified.anchor.caps),
                   verified.anchor.key_id,  verified.anchor.public_key};
}

// The last-known-good copy in the state directory, when it still verifies and is not below the
// floor that binds it. A verification failure of a cached policy is written to `*rejected`.
template <typename T>
std::optional<Sealed<T>> load_cached(const core::TrustAnchors& anchors, Store& store,
                                     std::optional<std::string>* rejected) {
  constexpr DocKind kind = KindTraits<T>::kKind;
  auto bytes = store.read_file(std::string(connector::bundle_file_name(kind)));
  if (!bytes) return std::nullopt;  // no usable cache file; not worth a line

  // Decoding failures and verification failures are one kind of trouble here: either way the
  // cached copy cannot be trusted any more.
  auto envelope = core::decode_payload(*bytes);
  auto verified = envelope ? core::verify_and_decode_by<T>(*envelope, anchors)
                           : std::expected<core::Verified<T>, core::CoreError>(
                                 std::unexpected(std::move(envelope.error())));
  if (!verified) {
    if constexpr (KindTraits<T>::kRemembersRejection) *rejected = verified.error().display();
    return std::nullopt;
  }
  Sealed<T> cached = seal(std::move(*verified), std::move(*bytes));

  // A floor inherited from an older state file belongs to the key that signed this document.
  if (auto r = store.attribute_legacy_floor(kind, cached.public_key); !r) {
    diag::error(kApplyLogTarget, "could not persist rollback floor",
                {{"error", r.error().one_line()}});
  }
  const uint64_t floor = floor_for(store, anchors, kind, cached.caps);
  if (cached.version < floor) {
    // The file stays where it is: it is evidence, and the next adoption replaces it.
    diag::warn(
        kApplyLogTarget,
        fmt::format("cached {} below anti-rollback floor; discarding (tamper/partial-restore)",
                    kind_label(kind)),
        {{"have", floor}, {"cached", cached.version}});
    return std::nullopt;
  }
  return cached;
}

// What the inbox offers: nothing usable, a document, or the very bytes of the cached copy.
template <typename T>
struct Offer {
  std::optional<Sealed<T>> doc{};
  bool same_as_cached = false;
  // Why a bundle that is there was not made a document; empty when none is offered.
  std::string refused{};
};

// The bundle offered in the inbox, when it reads, decodes and verifies, and (for a descriptor)
// names this platform. Bytes equal to those of `cached` (which verified under the same anchors
// and met its floor) are not verified and decoded again: the result would be that very document,
// which `reconcile` finds identical. That is the case on nearly every start, since the inbox
// keeps the bundle the cache was made from, and for a large policy the second verification
// and decoding was most of a command's cost.
template <typename T>
Offer<T> offered(connector::LocalConnector& inbox, const core::TrustAnchors& anchors,
                 const Sealed<T>* cached) {
  constexpr DocKind kind = KindTraits<T>::kKind;
  const bool cached_usable = cached != nullptr && KindTraits<T>::for_this_host(cached->doc);
  auto envelope = inbox.fetch_bundle(
      kind,
      [&](std::span<const uint8_t> bytes)
          -> std::expected<std::optional<core::SignedDocument>, core::CoreError> {
        if (cached_usable && std::ranges::equal(bytes, cached->bytes)) {
          return std::optional<core::SignedDocument>();
        }
        TERVAK_ASSIGN_OR_RETURN(auto decoded, core::decode_payload(bytes));
        return std::optional<core::SignedDocument>(std::move(decoded));
      });
  if (!envelope) {
    diag::warn(kApplyLogTarget, "bundle fetch failed; keeping cache",
               {{"error", envelope.error().one_line()}});
    return {.refused = envelope.error().one_line()};
  }
  if (!*envelope) return {};                         // nothing offered
  if (!**envelope) return {.same_as_cached = true};  // the cached copy's own bytes

  auto verified = core::verify_and_decode_by<T>(***envelope, anchors);
  if (!verified) {
    diag::warn(kApplyLogTarget, "rejecting bundle; keeping cache",
               {{"error", verified.error().display()}});
    return {.refused = verified.error().display()};
  }
  // The canonical encoding is what gets cached, so that a later identical re-offer compares
  // equal byte for byte whatever encoding the operator's tool chose. The encoder cannot fail on
  // an envelope that decoded.
  std::vector<uint8_t> canonical = core::encode_payload(***envelope);
  if (!KindTraits<T>::for_this_host(verified->doc)) {
    diag::warn(kApplyLogTarget, fmt::format("{} is not for this host; ignoring", kind_label(kind)));
    return {.refused = fmt::format("{} is not for this host", kind_label(kind))};
  }
  return {.doc = seal(std::move(*verified), std::move(canonical))};
}

// An offer identical to the cached document: re-asserts its signer's floor, which writes only
// when it is missing.
template <typename T>
void reassert_floor(Store& store, const Sealed<T>& doc) {
  if (auto r = store.set_floor(KindTraits<T>::kKind, doc.public_key, doc.version); !r) {
    diag::error(kApplyLogTarget, "could not persist rollback floor",
                {{"error", r.error().one_line()}});
  }
}

// Caches the adopted bundle, then raises its signer's floor. The bundle is in force whatever
// the disk says: failing to write must not leave the host without the policy it was just given.
template <typename T>
void persist_adopted(Store& store, const Sealed<T>& adopted) {
  constexpr DocKind kind = KindTraits<T>::kKind;
  if (!store.writable()) {
    // A read-only view adopts in memory only; its floors move there too.
    (void)store.set_floor(kind, adopted.public_key, adopted.version);
    return;
  }
  auto written = store.write_file(std::string(connector::bundle_file_name(kind)),
                                  std::span<const uint8_t>(adopted.bytes));
  if (!written) {
    // The floor stays where it was: raising it without the cache would make the next start
    // discard the old cache as a rollback and come up with nothing.
    diag::error(kApplyLogTarget,
                "could not cache last-known-good; enforcing in memory, on-disk cache is stale",
                {{"kind", kind_debug_name(kind)}, {"error", written.error().one_line()}});
  } else if (auto raised = store.set_floor(kind, adopted.public_key, adopted.version); !raised) {
    diag::error(kApplyLogTarget,
                "could not persist rollback floor; the cached version still bounds it",
                {{"kind", kind_debug_name(kind)}, {"error", raised.error().one_line()}});
  }
  // After the cache and the floor: the history only informs the operator, so its failure costs
  // a rollback draft, never the policy in force.
  if constexpr (KindTraits<T>::kKeepsHistory) {
    if (written) {
      if (auto kept = record_adopted_policy(store, adopted.version, adopted.bytes); !kept) {
        diag::warn(kApplyLogTarget, "could not record the adopted policy in the history",
                   {{"version", adopted.version}, {"error", kept.error().one_line()}});
      }
    }
  }
  diag::info(kApplyLogTarget, fmt::format("{} applied", kind_label(kind)),
             {{"version", adopted.version}});
}

// Chooses between the cached document C and the offered one O; returns the one in force.
// What became of the offer is written to `*what_became`.
template <typename T>
std::optional<Sealed<T>> reconcile(Store& store, const core::TrustAnchors& anchors,
                                   std::optional<Sealed<T>> cached, std::optional<Sealed<T>> offer,
                                   InboxOutcome* what_became) {
  constexpr DocKind kind = KindTraits<T>::kKind;
  const std::string_view label = kind_label(kind);
  if (!offer) return cached;
  using Fate = InboxOutcome::Fate;
  const auto refused = [&](std::string reason) {
    *what_became = {.fate = Fate::kRefused, .version = offer->version, .reason = std::move(reason)};
  };
  const auto took = [&](Fate fate) {
    *what_became = {.fate = fate, .version = offer->version, .reason = {}};
  };

  auto refuse_rollback = [&](uint64_t bound) {
    diag::warn(kApplyLogTarget, fmt::format("{} rollback refused; keeping cache", label),
               {{"have", bound}, {"offered", offer->version}});
    refused(fmt::format("rollback refused: v{} is below v{}", offer->version, bound));
  };

  if (!cached) {
    const uint64_t bound = floor_for(store, anchors, kind, offer->caps);
    if (offer->version < bound) {
      refuse_rollback(bound);
      return std::nullopt;
    }
    persist_adopted(store, *offer);
    took(Fate::kAdopted);
    return offer;
  }

  const bool wide = core::covers(offer->caps, cached->caps);
  const bool narrow = core::covers(cached->caps, offer->caps);
  enum class Outcome { kDifferent, kIdentical, kChanged };
  uint64_t bound = floor_for(store, anchors, kind, offer->caps);
  Outcome outcome = Outcome::kDifferent;
  if (!(wide && !narrow)) {
    // Not strictly broader: the document in force bounds the offer too.
    bound = std::max(bound, cached->version);
    if (offer->version == cached->version) {
      outcome = offer->bytes == cached->bytes ? Outcome::kIdentical : Outcome::kChanged;
    }
  }

  if (!wide) {
    diag::warn(kApplyLogTarget,
               fmt::format("{} signed by a narrower-scoped key may not supersede the one in "
                           "force; keeping cache",
                           label),
               {{"version", offer->version}});
    refused("signed by a narrower-scoped key than the one in force");
    return cached;
  }
  if (offer->version < bound) {
    refuse_rollback(bound);
    return cached;
  }
  if (outcome == Outcome::kChanged) {
    diag::warn(kApplyLogTarget,
               fmt::format("refused same-version {} with changed content; keeping cache "
                           "(possible tampering)",
                           label),
               {{"version", offer->version}});
    refused(
        fmt::format("same version v{} as the one in force with changed content (possible "
                    "tampering)",
                    offer->version));
    return cached;
  }
  if (outcome == Outcome::kIdentical) {
    reassert_floor(store, *offer);
    took(Fate::kInForce);
    return cached;
  }
  persist_adopted(store, *offer);
  took(Fate::kAdopted);
  return offer;
}

template <typename T>
std::optional<T> refresh_kind(connector::LocalConnector* inbox, const core::TrustAnchors& anchors,
                              Store& store, std::optional<std::string>* rejected,
                              InboxOutcome* outcome) {
  auto cached = load_cached<T>(anchors, store, rejected);
  Offer<T> offer;
  if (inbox != nullptr) offer = offered<T>(*inbox, anchors, cached ? &*cached : nullptr);
  if (offer.same_as_cached) {
    reassert_floor(store, *cached);
    *outcome = {.fate = InboxOutcome::Fate::kInForce, .version = cached->version, .reason = {}};
    return std::move(cached->doc);
  }
  if (!offer.refused.empty()) {
    *outcome = {
        .fate = InboxOutcome::Fate::kRefused, .version = 0, .reason = std::move(offer.refused)};
  }
  auto in_force = reconcile<T>(store, anchors, std::move(cached), std::move(offer.doc), outcome);
  if (!in_force) return std::nullopt;
  return std::move(in_force->doc);
}

}  // namespace

std::string_view kind_label(DocKind kind) {
  return kind == DocKind::kPolicy ? "policy" : "agent-update";
}

uint64_t floor_for(const Store& store, const core::TrustAnchors& anchors, DocKind kind,
                   const core::AnchorCaps& caps) {
  const PersistState& state = store.state();
  uint64_t result = 0;
  if (auto it = state.unattributed.find(kind_name(kind)); it != state.unattributed.end()) {
    result = it->second;
  }
  for (const auto& [key, version] : state.signers) {
    const auto signer = signer_of(key, kind);
    if (!signer) continue;
    const auto anchor = std::ranges::find(anchors, *signer, &core::Anchor::public_key);
    if (anchor == anchors.end()) continue;  // no longer trusted
    const bool strictly_narrower =
        core::covers(caps, anchor->caps) && !core::covers(anchor->caps, caps);
    if (strictly_narrower) continue;
    result = std::max(result, version);
  }
  return result;
}

namespace {

Active refresh_from(connector::LocalConnector* connector, const core::TrustAnchors& anchors,
                    Store& store, int64_t now) {
  Active active;
  active.now = store.effective_now(now);

  std::optional<std::string> rejected;
  active.policy =
      refresh_kind<core::PolicyDoc>(connector, anchors, store, &rejected, &active.inbox[0]);
  active.package =
      refresh_kind<core::PackageDoc>(connector, anchors, store, nullptr, &active.inbox[1]);

  if (!active.policy && rejected) {
    diag::error(kApplyLogTarget,
                fmt::format("cached policy rejected: {}; host is NOT enforcing (no policy in "
                            "force) - re-sign the policy within this build's bounds "
                            "(`tervak-ctl validate`)",
                            *rejected));
    active.rejected = std::move(rejected);
  }
  if (active.policy && active.policy->not_after && active.now > *active.policy->not_after) {
    diag::warn(kApplyLogTarget,
               "active policy is past its validity window; still enforcing \u2013 renew/re-sign");
    active.expired = true;
  }
  return active;
}

}  // namespace

Active refresh(const std::string& inbox, const core::TrustAnchors& anchors, Store& store,
               int64_t now) {
  connector::LocalConnector connector(inbox, store.fs());
  return refresh_from(&connector, anchors, store, now);
}

Active refresh_view(const std::optional<std::string>& inbox, const core::TrustAnchors& anchors,
                    Store& store, int64_t now) {
  if (!inbox) return refresh_from(nullptr, anchors, store, now);
  connector::LocalConnector connector(*inbox, store.fs());
  return refresh_from(&connector, anchors, store, now);
}

}  // namespace tervak::state
