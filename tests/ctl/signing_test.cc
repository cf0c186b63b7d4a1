/*
 * Holds the signing side of the tool to the verdict of the core verifier. Documents are signed
 * with a SecretKey under a scope, then the same documents and scopes go through
 * verify_and_decode_by with anchors from TestSigner, and both sides must accept, or refuse with
 * the same message. The two sides can be compared because key_of and TestSigner derive one key
 * from one seed. The remaining tests cover the size cap on bundles, the payload checks that need
 * no key, and the lookup of a scope file next to a key file.
 */
#include "ctl/signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "connector/regular_file.h"
#include "core/policy_encode.h"
#include "core/signed.h"
#include "ctl/policy_json.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using testing::TempDir;
using testing::TestSigner;
using testing::write_file;

// The tool's key and the tests' signer built from the same seed are the same key.
SecretKey key_of(uint8_t seed) {
  // Has no defined content until fill writes the seed into all 32 bytes.
  std::array<uint8_t, 32> bytes;
  bytes.fill(seed);
  return SecretKey::from_seed(bytes);
}

// Goes through the JSON parser, so the tests sign a document made the way one from an operator's
// file is. Its rule order matters: other tests change rules[0] and rules[1] and expect messages
// that name "no-tmp" and "all". The second rule leaves out its priority, which the parser accepts.
core::PolicyDoc sample_policy() {
  auto doc = parse_policy_json(R"({"schema": 1, "policy_id": "corp", "version": 3,
      "issued_at": 1700000000, "mode": "audit", "default_decision": "deny",
      "rules": [{"id": "no-tmp", "action": "deny", "match": {"path": "/tmp/**"},
                 "surface": "exec", "priority": 10},
                {"id": "all", "action": "allow", "match": "any", "surface": "both"}]})",
                               0);
  EXPECT_TRUE(doc);
  return *doc;
}

// Filled in directly, without a parser. The digest and size belong to no real artifact, which is
// enough because signing takes just this descriptor.
core::PackageDoc sample_package() {
  core::PackageDoc doc;
  doc.package_id = "tervak";
  doc.version = 7;
  doc.agent_version = "0.0.3";
  doc.platform = {"linux", "x86_64"};
  doc.artifact_sha256.fill(0xab);
  doc.artifact_bytes = 1234;
  doc.not_after = 2000000000;
  return doc;
}

TEST(Signing, WhatTheToolSignsTheAgentAccepts) {
  const SecretKey key = key_of(1);
  // The sample policy is in audit mode, so it sits exactly at this ceiling and must still be
  // accepted.
  const core::AnchorCaps policy_only{std::vector{core::Capability::kPolicy}, core::Mode::kAudit};
  auto bundle = sign_policy(key, policy_only, sample_policy());
  ASSERT_TRUE(bundle) << bundle.error().message();

  auto envelope = core::decode_payload(*bundle);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(core::encode_payload(*envelope), *bundle);  // written in canonical form
  // The anchor takes its public key from TestSigner and not from the key that signed, so
  // verification also proves that both derive the same key from seed 1.
  core::TrustAnchors anchors;
  anchors.push_scoped(TestSigner(1).public_key(), policy_only);
  auto verified = core::verify_and_decode_by<core::PolicyDoc>(*envelope, anchors);
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(verified->doc, sample_policy());

  auto update = sign_package(key, {}, sample_package());
  ASSERT_TRUE(update) << update.error().message();
  auto update_env = core::decode_payload(*update);
  ASSERT_TRUE(update_env);
  // Drops the policy-only anchor before the same key is added again without limits. Under the old
  // scope the update would be outside the kinds this key may sign.
  anchors = {};
  anchors.push_scoped(key.public_key(), {});
  auto pkg = core::verify_and_decode_by<core::PackageDoc>(*update_env, anchors);
  ASSERT_TRUE(pkg) << pkg.error().display();
  EXPECT_EQ(pkg->doc, sample_package());
}

// Takes two separately parsed documents, so the equality covers parsing, encoding and signing
// together.
TEST(Signing, SigningTheSameJsonTwiceGivesTheSameBytes) {
  const SecretKey key = key_of(2);
  auto a = sign_policy(key, {}, sample_policy());
  auto b = sign_policy(key, {}, sample_policy());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // Ed25519 signatures are deterministic too
  // The payload is the core's deterministic encoding, which the tests' signer also uses.
  EXPECT_EQ(*a, testing::signed_policy_envelope(sample_policy(), TestSigner(2)));
}

// Every refusal of the tool is the agent's verdict on the same bundle, word for word.
TEST(Signing, RefusesWhatTheAgentRejectsWithTheAgentsMessage) {
  // In a scope, an unset field means no limit, while a list that is present but empty permits no
  // kind at all. The case "signs nothing" depends on that difference, and the messages show it as
  // None against Some([]).
  const core::AnchorCaps unrestricted;
  const core::AnchorCaps updates_only{std::vector{core::Capability::kUpdate}, std::nullopt};
  const core::AnchorCaps audit_ceiling{std::nullopt, core::Mode::kAudit};
  const core::AnchorCaps nothing{std::vector<core::Capability>{}, std::nullopt};
  // Each call starts from a fresh sample and returns the changed copy, so one case's change cannot
  // leak into the next.
  auto with = [](auto change) {
    core::PolicyDoc doc = sample_policy();
    change(doc);
    return doc;
  };
  // The scope messages quote the key id, so it is computed from seed 3, the seed used for every
  // signature in this test.
  const std::string id = core::hex_id(TestSigner(3).key_id());
  const struct {
    const char* name;
    core::PolicyDoc doc;
    core::AnchorCaps caps;
    std::string message;
  } cases[] = {
      {"long pattern",
       with([](core::PolicyDoc& d) { d.rules[0].match = core::MatchPath{std::string(1025, 'a')}; }),
       unrestricted, "malformed document: rule \"no-tmp\": path pattern is 1025 bytes (max 1024)"},
      {"wildcards", with([](core::PolicyDoc& d) {
         std::string p;
         for (int i = 0; i < 17; ++i) p += "/**a";
         d.rules[1].match = core::MatchPath{p};
       }),
       unrestricted,
       "malformed document: rule \"all\": path pattern has 17 wildcard runs (max 16)"},
      {"long publisher", with([](core::PolicyDoc& d) {
         // The quote inside the id checks that the message escapes it, so the end of the id stays
         // clear to the reader.
         d.rules[1].id = "q\"";
         d.rules[1].match = core::MatchPublisher{std::string(1025, 'p')};
       }),
       unrestricted, "malformed document: rule \"q\\\"\": publisher is 1025 bytes (max 1024)"},
      {"schema", with([](core::PolicyDoc& d) { d.schema = 2; }), unrestricted,
       "schema mismatch: expected 1, got 2"},
      {"update key", sample_policy(), updates_only,
       "signer not authorized: anchor " + id +
           " is scoped to AnchorCaps { kinds: Some([Update]), max_mode: None }; refused "
           "Some(Policy) in Audit mode"},
      {"ceiling", with([](core::PolicyDoc& d) { d.mode = core::Mode::kEnforce; }), audit_ceiling,
       "signer not authorized: anchor " + id +
           " is scoped to AnchorCaps { kinds: None, max_mode: Some(Audit) }; refused Some(Policy) "
           "in Enforce mode"},
      {"signs nothing", sample_policy(), nothing,
       "signer not authorized: anchor " + id +
           " is scoped to AnchorCaps { kinds: Some([]), max_mode: None }; refused Some(Policy) in "
           "Audit mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = sign_policy(key_of(3), c.caps, c.doc);
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().message(), c.message);

    // The agent, given the same document signed by the same key with that scope.
    core::TrustAnchors anchors;
    // The scope given to the tool goes on the anchor here. With a different scope the two verdicts
    // would not be comparable.
    anchors.push_scoped(TestSigner(3).public_key(), c.caps);
    auto agent = core::verify_and_decode_by<core::PolicyDoc>(
        testing::signed_policy(c.doc, TestSigner(3)), anchors);
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().display(), c.message);
  }

  // A policy-only key cannot sign an update descriptor either.
  auto update = sign_package(key_of(3), {std::vector{core::Capability::kPolicy}, std::nullopt},
                             sample_package());
  // A package has no mode, so this message ends after the kind, without the "in Audit mode" that
  // policies get.
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(),
            "signer not authorized: anchor " + id +
                " is scoped to AnchorCaps { kinds: Some([Policy]), max_mode: None }; refused "
                "Some(Update)");
}

TEST(Signing, RefusesABundleTheInboxWouldNotRead) {
  // Within the rule limit, but too large for the agent's bundle reader.
  core::PolicyDoc doc = sample_policy();
  // The patterns alone come to 4200 * 1000 = 4200000 bytes, already above the cap of 4194304,
  // while each stays below the 1024-byte limit for one pattern. The refusal can therefore come
  // only from the total size.
  doc.rules.assign(
      4200, core::Rule{"rule", core::Decision::kDeny, core::MatchPath{std::string(1000, 'p')},
                       core::Surface::kExec, 0});
  auto bundle = sign_policy(key_of(4), {}, doc);
  ASSERT_FALSE(bundle);
  // The exact size depends on encoding overhead, so the test leaves that number open and fixes the
  // cap.
  EXPECT_THAT(bundle.error().message(),
              ::testing::MatchesRegex("the signed bundle would be [0-9]+ bytes, over the agent's "
                                      "4194304-byte bundle cap"));
}

TEST(Signing, PayloadChecksWithoutAKeyAreTheAgents) {
  // Fails while being decoded, before any rule or limit is looked at. Only the start of the
  // message is fixed, as the rest is the decoder's own detail.
  const std::vector<uint8_t> not_a_map = {0x80};
  auto p = check_policy_payload(not_a_map);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), core::CoreError::Kind::kMalformed);
  EXPECT_THAT(p.error().display(), ::testing::StartsWith("malformed document: decode: "));
  // These checks take the bare encoded document, with no envelope or signature around it.
  EXPECT_TRUE(check_policy_payload(core::encode_policy(sample_policy())));
  EXPECT_TRUE(check_package_payload(core::encode_package(sample_package())));
  // A policy's bytes must not pass as a package, even though they are well formed for their own
  // kind.
  EXPECT_FALSE(check_package_payload(core::encode_policy(sample_policy())));
}

TEST(Signing, TheScopeBesideAKeyFile) {
  TempDir dir;
  write_file(dir / "ops.caps", R"({"kinds": ["update"]})");
  write_file(dir / "bad.caps", R"({"kinds": ["policy"], "extra": 1})");
  auto scope = scope_beside(platform::real_fs(), dir / "ops.key");
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a scope was found. For ops.key the ending is exchanged for .caps, and that file is read.
  ASSERT_TRUE(scope && *scope);
  EXPECT_EQ((*scope)->caps_path, dir / "ops.caps");
  EXPECT_EQ((*scope)->caps, (core::AnchorCaps{std::vector{core::Capability::kUpdate}, {}}));

  // A key without a scope file is a success with nothing inside, not an error.
  auto none = scope_beside(platform::real_fs(), dir / "other.key");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // ops.caps exists, yet it is not used, because the name asked for does not end in .key.
  auto not_key = scope_beside(platform::real_fs(), dir / "ops.secret");
  ASSERT_TRUE(not_key);
  EXPECT_FALSE(*not_key);

  // The agent would skip this key altogether, so signing with it is refused.
  auto bad = scope_beside(platform::real_fs(), dir / "bad.key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse " + dir / "bad.caps");
}

}  // namespace
}  // namespace tervak::ctl
