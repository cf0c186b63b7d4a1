/*
 * Tests the signed envelope from its bytes to an accepted document. The first part pins the error
 * texts and the CBOR form of SignedDocument: one canonical encoding, several looser forms that
 * decode to the same value, and malformed inputs with their messages. The second part signs sample
 * policies and packages with test keys and passes them to verify_and_decode_by with a set of trust
 * anchors. It checks which anchor is returned, the order in which faults are reported, that a
 * signature for one kind of document fails for the other, and how an anchor's scope limits what it
 * may sign.
 */
#include "core/signed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/policy_encode.h"
#include "support/cbor_writer.h"
#include "support/signer.h"

namespace tervak::core {
namespace {

using testing::CborWriter;
using testing::TestSigner;

// The mode is a parameter because the scope tests compare it with an anchor's ceiling; the
// default, Audit, is also the mode named in the refusal that the fixed-order test expects.
PolicyDoc sample_policy(Mode mode = Mode::kAudit) {
  PolicyDoc doc;
  doc.policy_id = "corp";
  doc.version = 7;
  doc.issued_at = 1700000000;
  doc.mode = mode;
  doc.default_decision = Decision::kAllow;
  doc.rules.push_back(Rule{"r1", Decision::kDeny, MatchPath{"/tmp/**"}, Surface::kExec, 10});
  return doc;
}

PackageDoc sample_package() {
  PackageDoc doc;
  doc.package_id = "agent";
  doc.version = 3;
  doc.agent_version = "1.2.3";
  doc.platform = host_platform();
  // The digest and the size describe the same content: the string "artifact" is 8 bytes long.
  doc.artifact_sha256 = sha256(std::string_view("artifact"));
  doc.artifact_bytes = 8;
  return doc;
}

TrustAnchors anchors_of(std::initializer_list<Anchor> list) {
  TrustAnchors anchors;
  for (const Anchor& a : list) anchors.insert(a);
  return anchors;
}

// Passing {} for kinds gives an absent optional, which sets no limit by kind. An empty list
// permits no kind at all and has to be written std::vector<Capability>{}, so the two must not be
// swapped.
AnchorCaps caps(std::optional<std::vector<Capability>> kinds, std::optional<Mode> max_mode) {
  return AnchorCaps{std::move(kinds), max_mode};
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The malformed case shows how the two forms differ: display() leaves the inner quotes as they
// are, while debug() wraps the text in quotes and escapes them. to_error() carries the display
// form.
TEST(CoreError, DisplayAndDebugForms) {
  struct Case {
    CoreError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {CoreError::bad_signature(), "signature verification failed", "BadSignature"},
      {CoreError::unknown_key(), "no trust anchor for this key id", "UnknownKey"},
      {CoreError::unsupported_algo(2), "unsupported signature algorithm 2", "UnsupportedAlgo(2)"},
      {CoreError::malformed("decode: x \"y\""), "malformed document: decode: x \"y\"",
       "Malformed(\"decode: x \\\"y\\\"\")"},
      {CoreError::schema_mismatch(1, 2), "schema mismatch: expected 1, got 2",
       "SchemaMismatch { expected: 1, got: 2 }"},
      {CoreError::out_of_scope("anchor 00"), "signer not authorized: anchor 00",
       "OutOfScope(\"anchor 00\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.to_error().message(), c.display);
  }
}

TEST(Envelope, CanonicalEncodingByteForByte) {
  SignedDocument doc;
  // The values straddle the point where a CBOR integer outgrows its first byte: 0x17 (23) is
  // encoded as itself, while 0x18 becomes 0x18 0x18 and 0xff becomes 0x18 0xff.
  doc.key_id = {0x00, 0x17, 0x18, 0xff, 0x01, 0x02, 0x03, 0x04};
  doc.algo = 1;
  // 24 bytes is the shortest payload whose length no longer fits in the header byte, so it is
  // written as 0x58 followed by 24.
  doc.payload = std::vector<uint8_t>(24, 0xaa);
  doc.signature = std::vector<uint8_t>(64, 0x55);
  // 0xa4 opens a map of four entries and 0x88 an array of eight: the canonical key id is an array
  // of integers, not a byte string, although the decoder takes both. Key order is part of the
  // canonical form too, so reordering the fields in the encoder fails here.
  std::vector<uint8_t> want = {0xa4, 0x66, 'k',  'e',  'y',  '_',  'i',  'd',  0x88,
                               0x00, 0x17, 0x18, 0x18, 0x18, 0xff, 0x01, 0x02, 0x03,
                               0x04, 0x64, 'a',  'l',  'g',  'o',  0x01, 0x67, 'p',
                               'a',  'y',  'l',  'o',  'a',  'd',  0x58, 24};
  want.insert(want.end(), 24, 0xaa);
  want.insert(want.end(), {0x69, 's', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e', 0x58, 0x40});
  want.insert(want.end(), 64, 0x55);
  EXPECT_EQ(encode_payload(doc), want);
  auto back = decode_payload(want);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, doc);
}

TEST(Envelope, DecodesEveryAcceptedFormAndReencodesCanonically) {
  const std::vector<uint8_t> id = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> sig(64, 9);
  SignedDocument want;
  // Copies without a bounds check, so id must not be longer than the 8 bytes of a key id.
  std::copy(id.begin(), id.end(), want.key_id.begin());
  want.algo = 1;
  want.payload = bytes_of("hello");
  want.signature = sig;
  // One builder call per CBOR item, which the formatter would split one per line.
  // clang-format off
  struct Case {
    // Each input spells the same envelope differently: keys as text or byte strings, in another
    // order, a payload split into chunks "he", "" and "llo", integers wrapped in tags. Bytes after
    // the end of the map are ignored, as the last case shows.
    const char* name;
    std::vector<uint8_t> input;
  } cases[] = {
      {"key id as a byte string",
       CborWriter().map(4).text("key_id").bytes(id).text("algo").uint(1).text("payload")
           .bytes("hello").text("signature").bytes(sig).take()},
      {"other order, byte-string keys, indefinite map",
       CborWriter().map_indef().bytes("signature").bytes(sig).bytes("payload").bytes("hello")
           .bytes("algo").uint(1, 8).bytes("key_id").byte_array(id, true).brk().take()},
      {"payload in chunks, signature as integers, tags, trailing bytes",
       CborWriter().tag(55799).map(4).text("key_id").tag(9).byte_array(id).text("algo")
           .bignum(false, {0, 1}).text("payload").bytes_chunks({"he", "", "llo"})
           .text("signature").byte_array(sig).raw({0xff, 0xff}).take()},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = decode_payload(c.input);
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(*doc, want);
    // The input itself need not come back, since tags, chunking and trailing bytes are lost in
    // decoding. What must hold is that the canonical bytes are stable: decoding and encoding them
    // once more changes nothing.
    std::vector<uint8_t> canonical = encode_payload(*doc);
    auto again = decode_payload(canonical);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *doc);
    EXPECT_EQ(encode_payload(*again), canonical);
  }
}

TEST(Envelope, RejectsMalformedEnvelopes) {
  const std::vector<uint8_t> id(8, 1);
  // Writes three entries whatever count the map header declares, so the caller must append the
  // rest: two more for envelope(5), a second payload for envelope(4). envelope(3) is complete CBOR
  // that merely lacks the signature.
  auto envelope = [&](int entries) {
    CborWriter w;
    w.map(entries).text("key_id").bytes(id).text("algo").uint(1).text("payload").bytes("p");
    return w;
  };
  // One builder call per CBOR item, which the formatter would split one per line.
  // clang-format off
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    // Maps with a single bad entry also lack the other fields, yet the bad value is what gets
    // reported, with its path. Array positions count from zero: uint(1) is signature[0], and
    // negint(0), which CBOR reads as -1, is signature[1]. The payload array that declares far more
    // elements than the input holds must fail at payload[1], after the one element present, so the
    // decoder cannot reserve memory from the declared count.
    const char* want;
  } cases[] = {
      {"fifth key", envelope(5).text("signature").bytes("s").text("extra").uint(0).take(),
       "malformed document: decode: unknown field `extra`, expected one of `key_id`, `algo`, "
       "`payload`, `signature`"},
      {"payload twice", envelope(4).text("payload").bytes("q").take(),
       "malformed document: decode: duplicate field `payload`"},
      {"missing signature", envelope(3).take(),
       "malformed document: decode: missing field `signature`"},
      {"key id of 7 bytes",
       CborWriter().map(1).text("key_id").bytes(std::vector<uint8_t>(7)).take(),
       "malformed document: decode: invalid length 7, expected 8 bytes at key_id"},
      {"key id array of 9",
       CborWriter().map(1).text("key_id").byte_array(std::vector<uint8_t>(9)).take(),
       "malformed document: decode: invalid length 9, expected 8 bytes at key_id"},
      {"algo above 255", CborWriter().map(1).text("algo").uint(256).take(),
       "malformed document: decode: invalid value: integer 256, expected u8 at algo"},
      {"payload as text", CborWriter().map(1).text("payload").text("p").take(),
       "malformed document: decode: invalid type: text string, expected a byte string or an "
       "array of bytes at payload"},
      {"signature element out of range",
       CborWriter().map(1).text("signature").array(2).uint(1).negint(0).take(),
       "malformed document: decode: invalid value: integer -1, expected u8 at signature[1]"},
      {"payload chunk of another type",
       CborWriter().map(1).text("payload").raw({0x5f}).bytes("p").text("q").brk().take(),
       "malformed document: decode: indefinite-length byte string has a chunk of another type "
       "at payload"},
      {"payload array longer than the input",
       CborWriter().map(1).text("payload")
           .raw({0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}).uint(1).take(),
       "malformed document: decode: unexpected end of input at payload[1]"},
      {"an array", CborWriter().array(4).take(),
       "malformed document: decode: invalid type: array, expected an envelope map"},
      {"random bytes", {0x43, 0x01, 0x02, 0x03}, "malformed document: decode: invalid type: byte "
                                           "string, expected an envelope map"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = decode_payload(c.input);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind(), CoreError::Kind::kMalformed);
    EXPECT_EQ(doc.error().display(), c.want);
  }
}

TEST(SignedBytes, DomainLengthDomainPayload) {
  // The length prefix: 0x10 is 16, the size of "tervak:policy:v1". It fixes where the domain ends,
  // so no other split into domain and payload gives the same bytes.
  std::vector<uint8_t> want = {0x10};
  for (char c : std::string_view("tervak:policy:v1")) want.push_back(static_cast<uint8_t>(c));
  want.push_back(0xa0);
  EXPECT_EQ(signed_bytes(Schema<PolicyDoc>::kDomain, std::vector<uint8_t>{0xa0}), want);
  EXPECT_EQ(Schema<PackageDoc>::kDomain.size(), 16u);
}

TEST(Verify, AcceptsAndReturnsTheSigningAnchor) {
  TestSigner signer(1);
  TestSigner other(2);
  // The second anchor makes the returned one meaningful: it has to be the signer's, not simply
  // whichever is in the set.
  TrustAnchors anchors = anchors_of({other.anchor(), signer.anchor()});
  auto policy =
      verify_and_decode_by<PolicyDoc>(testing::signed_policy(sample_policy(), signer), anchors);
  ASSERT_TRUE(policy) << policy.error().display();
  EXPECT_EQ(policy->doc, sample_policy());
  EXPECT_EQ(policy->anchor, signer.anchor());

  auto package =
      verify_and_decode_by<PackageDoc>(testing::signed_package(sample_package(), signer), anchors);
  ASSERT_TRUE(package) << package.error().display();
  EXPECT_EQ(package->doc, sample_package());

  // The envelope bytes as a file holds them decode to the same envelope.
  auto file = decode_payload(testing::signed_policy_envelope(sample_policy(), signer));
  ASSERT_TRUE(file);
  EXPECT_TRUE(verify_and_decode_by<PolicyDoc>(*file, anchors));
}

// Re-signs a payload (CBOR written by hand) as a policy.
SignedDocument policy_envelope(const TestSigner& signer, std::vector<uint8_t> payload) {
  // The signature is valid for these bytes under the policy domain, so a refusal comes from
  // decoding or a later step.
  return signer.envelope(Schema<PolicyDoc>::kDomain, std::move(payload));
}

// The order is algorithm, key lookup, signature, decoding, schema, validation, scope. Most cases
// carry two faults, and the message must name the one checked earlier; moving a check in the
// verifier changes which message appears.
TEST(Verify, ChecksInAFixedOrder) {
  TestSigner signer(1);
  TestSigner stranger(5);
  // The only anchor may sign updates alone, so every policy that gets that far is out of scope.
  TrustAnchors updates_only = anchors_of({signer.anchor(caps({{Capability::kUpdate}}, {}))});
  TrustAnchors open = anchors_of({signer.anchor()});

  PolicyDoc schema2 = sample_policy();
  // Signed as it stands, so only the schema check objects. Against updates_only the policy is out
  // of scope as well, which shows that schema comes first.
  schema2.schema = 2;
  PolicyDoc too_long = sample_policy();
  too_long.rules[0].match = MatchPath{std::string(1025, 'a')};

  auto good = testing::signed_policy(sample_policy(), signer);
  // Changes a fresh copy of the good envelope, so no case sees another's edits. The edit comes
  // after signing and the signature is not renewed.
  auto with = [&](auto change) {
    SignedDocument d = good;
    change(d);
    return d;
  };
  const std::string scope_message =
      "signer not authorized: anchor " + hex_id(signer.key_id()) +
      " is scoped to AnchorCaps { kinds: Some([Update]), max_mode: None }; refused "
      "Some(Policy) in Audit mode";
  struct Case {
    const char* name;
    SignedDocument envelope;
    const TrustAnchors* anchors;
    std::string want;
  } cases[] = {
      {"algorithm before key lookup", with([&](SignedDocument& d) {
         d.algo = 2;
         d.key_id = stranger.key_id();
       }),
       &open, "unsupported signature algorithm 2"},
      {"unknown key before signature length", with([&](SignedDocument& d) {
         // Two faults at once: no anchor has this key id, and the signature is a byte short.
         d.key_id = stranger.key_id();
         d.signature.pop_back();
       }),
       &open, "no trust anchor for this key id"},
      {"signature length", with([](SignedDocument& d) { d.signature.pop_back(); }), &open,
       "signature verification failed"},
      {"signature of 65 bytes", with([](SignedDocument& d) { d.signature.push_back(0); }), &open,
       "signature verification failed"},
      {"signature before decoding", with([](SignedDocument& d) {
         // An array header for two items with only one present, which could not be decoded. Since
         // the signature is tested first, no decoding error may show.
         d.payload = {0x82, 0x01};
         d.signature[0] ^= 1;
       }),
       &open, "signature verification failed"},
      {"decoding", policy_envelope(signer, CborWriter().array(2).uint(1).uint(2).take()), &open,
       "malformed document: decode: invalid type: array, expected a policy map"},
      {"decoding before schema",
       policy_envelope(signer, CborWriter().map(1).text("schema").uint(2).take()), &open,
       "malformed document: decode: missing field `policy_id`"},
      {"schema before scope", testing::signed_policy(schema2, signer), &updates_only,
       "schema mismatch: expected 1, got 2"},
      {"validation before scope", testing::signed_policy(too_long, signer), &updates_only,
       "malformed document: rule \"r1\": path pattern is 1025 bytes (max 1024)"},
      {"scope last", good, &updates_only, scope_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_and_decode_by<PolicyDoc>(c.envelope, *c.anchors);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.want);
  }
  auto schema = verify_and_decode_by<PolicyDoc>(testing::signed_policy(schema2, signer), open);
  ASSERT_FALSE(schema);
  // Compares the error itself and not just its text, so the expected and received numbers must be
  // in the right places.
  EXPECT_EQ(schema.error(), CoreError::schema_mismatch(1, 2));
}

TEST(Verify, TriesEveryAnchorSharingTheKeyId) {
  // Real 8-byte collisions cannot be made on demand, so the shared key id is set by hand.
  TestSigner first(1);
  TestSigner second(2);
  PublicKey not_a_point{};
  not_a_point[0] = 2;
  // Only c holds the key that signs below. The verifier therefore has to get past a and b, which
  // share the key id but cannot verify the signature, whatever order the set yields them in.
  const KeyId shared = second.key_id();
  Anchor a{caps({}, {}), shared, first.public_key()};
  Anchor b{caps({}, {}), shared, not_a_point};
  Anchor c{caps({{Capability::kUpdate}}, {}), shared, second.public_key()};
  TrustAnchors anchors = anchors_of({a, b, c});
  // Guards the setup: if the set merged anchors by key id, the checks below would no longer
  // exercise the search.
  ASSERT_EQ(anchors.size(), 3u);

  auto package = testing::signed_package(sample_package(), second);
  auto ok = verify_and_decode_by<PackageDoc>(package, anchors);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->anchor, c);

  // The anchor that verified is the one whose scope applies.
  auto policy =
      verify_and_decode_by<PolicyDoc>(testing::signed_policy(sample_policy(), second), anchors);
  // Anchors a and b have no restrictions and would permit a policy, but neither verified the
  // signature. Taking the scope from any anchor with a matching key id would wrongly accept this
  // one.
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().kind(), CoreError::Kind::kOutOfScope);

  // None of them holds the signing key.
  auto foreign = testing::signed_package(sample_package(), TestSigner(3));
  // Without this the lookup would end in an unknown key. The signature covers only the domain and
  // the payload, so replacing the key id does not alter what was signed.
  foreign.key_id = shared;
  auto bad = verify_and_decode_by<PackageDoc>(foreign, anchors);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), CoreError::bad_signature());
}

TEST(Verify, SignaturesDoNotCrossDomains) {
  TestSigner signer(1);
  TrustAnchors anchors = anchors_of({signer.anchor()});
  // The same payload bytes signed for the other kind.
  SignedDocument policy_as_update =
      signer.envelope(Schema<PackageDoc>::kDomain, encode_policy(sample_policy()));
  SignedDocument update_as_policy =
      signer.envelope(Schema<PolicyDoc>::kDomain, encode_package(sample_package()));
  SignedDocument policy = testing::signed_policy(sample_policy(), signer);
  SignedDocument package = testing::signed_package(sample_package(), signer);

  // In this pair the payload is of the requested kind and the key is trusted, so only the domain
  // in the signed bytes causes the refusal. If it were left out, both envelopes would be accepted.
  EXPECT_EQ(verify_and_decode_by<PolicyDoc>(policy_as_update, anchors).error(),
            CoreError::bad_signature());
  EXPECT_EQ(verify_and_decode_by<PackageDoc>(update_as_policy, anchors).error(),
            CoreError::bad_signature());
  // Here the envelopes are properly signed but read as the other kind. The error must be the
  // signature, not a decoding failure, because the payload is not parsed before it verifies.
  EXPECT_EQ(verify_and_decode_by<PackageDoc>(policy, anchors).error(), CoreError::bad_signature());
  EXPECT_EQ(verify_and_decode_by<PolicyDoc>(package, anchors).error(), CoreError::bad_signature());
}

TEST(Verify, ScopeByKindAndModeCeiling) {
  TestSigner signer(1);
  const std::string key = hex_id(signer.key_id());
  struct Case {
    const char* name;
    // The ceiling admits its own mode and those below it: under Audit, Observe and Audit pass and
    // Enforce does not. A package has no mode, so even an Observe ceiling does not stop an update,
    // and its refusal text ends without one. The kinds are printed as given, repeats included.
    AnchorCaps scope;
    std::optional<Mode> policy_mode;  // a policy in this mode, or an update descriptor
    std::string want;                 // empty: accepted
  } cases[] = {
      {"unrestricted policy", caps({}, {}), Mode::kEnforce, ""},
      {"policy by update-only anchor", caps({{Capability::kUpdate}}, {}), Mode::kAudit,
       "signer not authorized: anchor " + key +
           " is scoped to AnchorCaps { kinds: Some([Update]), max_mode: None }; refused "
           "Some(Policy) in Audit mode"},
      {"enforce above an audit ceiling", caps({}, Mode::kAudit), Mode::kEnforce,
       "signer not authorized: anchor " + key +
           " is scoped to AnchorCaps { kinds: None, max_mode: Some(Audit) }; refused "
           "Some(Policy) in Enforce mode"},
      {"audit at an audit ceiling", caps({}, Mode::kAudit), Mode::kAudit, ""},
      {"observe under an audit ceiling", caps({}, Mode::kAudit), Mode::kObserve, ""},
      {"empty kinds list signs nothing", caps(std::vector<Capability>{}, {}), Mode::kObserve,
       "signer not authorized: anchor " + key +
           " is scoped to AnchorCaps { kinds: Some([]), max_mode: None }; refused Some(Policy) "
           "in Observe mode"},
      {"update by policy-only anchor", caps({{Capability::kPolicy, Capability::kPolicy}}, {}),
       std::nullopt,
       "signer not authorized: anchor " + key +
           " is scoped to AnchorCaps { kinds: Some([Policy, Policy]), max_mode: None }; refused "
           "Some(Update)"},
      {"update ignores the mode ceiling", caps({{Capability::kUpdate}}, Mode::kObserve),
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustAnchors anchors = anchors_of({signer.anchor(c.scope)});
    // The two branches return different result types, so only the error is kept; an empty optional
    // means the document was accepted.
    std::optional<CoreError> error;
    if (c.policy_mode) {
      auto r = verify_and_decode_by<PolicyDoc>(
          testing::signed_policy(sample_policy(*c.policy_mode), signer), anchors);
      if (!r) error = r.error();
    } else {
      auto r = verify_and_decode_by<PackageDoc>(testing::signed_package(sample_package(), signer),
                                                anchors);
      if (!r) error = r.error();
    }
    if (c.want.empty()) {
      EXPECT_FALSE(error) << error->display();
    } else {
      // Needed before the error is read below: an unexpected acceptance leaves the optional empty.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), CoreError::Kind::kOutOfScope);
      EXPECT_EQ(error->display(), c.want);
    }
  }
}

}  // namespace
}  // namespace tervak::core
