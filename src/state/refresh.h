// Bundle refresh: decides which signed documents are in force. For each kind (the policy, then
// the update descriptor) it weighs the last-known-good copy cached in the state directory
// against the bundle offered in the inbox, and adopts the offered one only when
//   - it verifies against the trust anchors, under the kind's domain and the signer's scope;
//   - its signer's scope covers that of the cached document's signer (a narrower key never
//     displaces a broader one);
//   - its version is not below any floor that binds it (floor_for);
//   - at the version in force, it is byte-identical to the cached copy.
// The checks against the cached document run in exactly that order: scope, floor, content.
// Adoption writes the canonical envelope into the state directory, then raises the signer's
// floor.
//
// Nothing here is fatal: every problem is logged under kApplyLogTarget, the best remaining
// document stays in force, and a host left without a usable cached policy says so at ERROR.
//
// Runs on the thread that owns the store; never twice at once for one store. The inbox is only
// read, never changed.
#pragma once

#include <cstdint>
#include <string>

#include "core/doc_kind.h"
#include "core/trust.h"
#include "state/active.h"
#include "state/store.h"

namespace tervak::state {

inline constexpr char kApplyLogTarget[] = "tervak_enforcer::apply";

// "policy" / "agent-update": the kind's label in log messages.
std::string_view kind_label(core::DocKind kind);

// The floor that binds a document of `kind` signed under `caps`: the maximum of the kind's
// unattributed floor and the floors of every currently trusted signer whose scope is equal to,
// broader than or incomparable with `caps`. Floors of strictly narrower signers, of keys that
// are no longer anchors and of malformed `signers` keys bind nothing.
uint64_t floor_for(const Store& store, const core::TrustAnchors& anchors, core::DocKind kind,
                   const core::AnchorCaps& caps);

// Refreshes every kind from `inbox` against `store` (writable; cache files and floors are
// written through store.fs()). `now` is the wall-clock time in Unix seconds; the result's
// `now` is the effective time after the durable time floor. Never fails.
Active refresh(const std::string& inbox, const core::TrustAnchors& anchors, Store& store,
               int64_t now);

}  // namespace tervak::state
