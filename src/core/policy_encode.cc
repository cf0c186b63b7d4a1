/*
 * Writes policies and packages as CBOR maps in a fixed key order. A definite-length map states its
 * entry count first, so each count must equal the number of key and value pairs written after it;
 * adding a field means changing both. Enumerations are written through `serialized_name`, the same
 * words the policy decoder reads.
 */
#include "core/policy_encode.h"

#include <variant>

#include "core/cbor_encoder.h"

namespace tervak::core {

namespace {

void encode_match(cbor::Encoder& e, const Match& match) {
  // The any variant has no value and is written as bare text, so it must return before the
  // one-entry map is opened.
  if (std::holds_alternative<MatchAny>(match)) {
    e.text("any");
    return;
  }
  e.map(1);
  if (const auto* h = std::get_if<MatchHash>(&match)) {
    e.text("hash");
    e.bytes(h->digest);
  } else if (const auto* p = std::get_if<MatchPublisher>(&match)) {
    e.text("publisher");
    e.text(p->publisher);
  } else {
    // Path is the one alternative left once the other three are ruled out.
    e.text("path");
    e.text(std::get<MatchPath>(match).pattern);
  }
}

}  // namespace

std::vector<uint8_t> encode_policy(const PolicyDoc& doc) {
  cbor::Encoder e(256 + doc.rules.size() * 96);
  // Seven keys are always written, and not_after makes the eighth.
  e.map(doc.not_after ? 8 : 7);
  e.text("schema");
  e.uint(doc.schema);
  e.text("policy_id");
  e.text(doc.policy_id);
  e.text("version");
  e.uint(doc.version);
  e.text("issued_at");
  e.int64(doc.issued_at);
  if (doc.not_after) {
    e.text("not_after");
    e.int64(*doc.not_after);
  }
  e.text("mode");
  e.text(serialized_name(doc.mode));
  e.text("default_decision");
  e.text(serialized_name(doc.default_decision));
  e.text("rules");
  e.array(doc.rules.size());
  for (const Rule& rule : doc.rules) {
    e.map(5);
    e.text("id");
    e.text(rule.id);
    e.text("action");
    e.text(serialized_name(rule.action));
    e.text("match");
    encode_match(e, rule.match);
    e.text("surface");
    e.text(serialized_name(rule.surface));
    e.text("priority");
    e.int64(rule.priority);
  }
  return std::move(e).take();
}

std::vector<uint8_t> encode_package(const PackageDoc& doc) {
  cbor::Encoder e(256);
  // Eight keys are always written; one time bound gives 9 entries, both give 10. The nested os and
  // arch belong to the platform map's own count.
  e.map(8 + (doc.not_before ? 1 : 0) + (doc.not_after ? 1 : 0));
  e.text("schema");
  e.uint(doc.schema);
  e.text("package_id");
  e.text(doc.package_id);
  e.text("version");
  e.uint(doc.version);
  e.text("agent_version");
  e.text(doc.agent_version);
  e.text("platform");
  e.map(2);
  e.text("os");
  e.text(doc.platform.os);
  e.text("arch");
  e.text(doc.platform.arch);
  e.text("artifact_sha256");
  e.bytes(doc.artifact_sha256);
  e.text("artifact_bytes");
  e.uint(doc.artifact_bytes);
  e.text("min_installed_version");
  e.uint(doc.min_installed_version);
  if (doc.not_before) {
    e.text("not_before");
    e.int64(*doc.not_before);
  }
  if (doc.not_after) {
    e.text("not_after");
    e.int64(*doc.not_after);
  }
  return std::move(e).take();
}

}  // namespace tervak::core
