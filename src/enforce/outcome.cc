// judge_exec puts the exec path's outcome into the terms of the one judging function.
#include "enforce/outcome.h"

#include <utility>

namespace tervak::enforce {

namespace {

// A null token gives no image evidence at all, so a default-constructed Unidentified or Unjudged
// adds none to the record.
std::optional<records::ImageEvidence> image_of(const char* token) {
  if (token == nullptr) return std::nullopt;
  records::ImageEvidence image;
  image.unidentified = token;
  return image;
}

}  // namespace

ExecAnswer judge_exec(const ExamOutcome& outcome, const core::IndexedPolicy& policy, bool observe,
                      const ExecFacts& facts, int64_t ts) {
  // Only the branch for the held outcome adds to these facts; a digest to judge by is set for
  // Identified alone.
  judge::Found found;
  found.path = facts.path;
  found.publisher = facts.publisher;
  found.publisher_voucher =
      facts.publisher_verified ? judge::Voucher::kExecSource : judge::Voucher::kNobody;
  if (std::holds_alternative<OsAllowed>(outcome)) {
    found.os_exempt = true;
  } else if (const auto* u = std::get_if<Unidentified>(&outcome)) {
    found.image = image_of(u->token);
  } else if (std::holds_alternative<UserServed>(outcome)) {
    found.contents_unvouched = true;
    found.image = image_of(judge::kTokenUserServed);
  } else if (const auto* id = std::get_if<Identified>(&outcome)) {
    found.digest = id->digest;
    found.os_exempt = id->os_exempt;
  } else {
    // Two outcomes land here: for Unjudgeable, `get_if` returns null and the token becomes
    // kTokenUnjudgeable.
    const auto* j = std::get_if<Unjudged>(&outcome);
    found.unjudged = true;
    // The one branch that reads this fact; a digest given with any other outcome is dropped.
    found.sha256_hex = facts.sha256_hex;
    found.image = image_of(j ? j->token : kTokenUnjudgeable);
  }
  // kEnforce says only that `observe` is off; the policy's own mode is not checked here.
  return judge::judge(policy, std::move(found),
                      observe ? judge::Effect::kObserve : judge::Effect::kEnforce, ts);
}

}  // namespace tervak::enforce
