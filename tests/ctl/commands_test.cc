/*
 * Runs the key, signing, inspection and validation commands against real files and checks what
 * they leave behind: file names, modes, contents, printed text and error chains. A typical test
 * makes a key with keygen, writes a policy or an artifact, signs it, and then reads the bundle
 * back through inspect, validate or the core verifier. The fixture supplies the clock, the output
 * streams and the set of trusted keys, so a test that wants a verdict has to fill that set before
 * the call. Printed text piles up between commands, and tests drain it where a later check must
 * see one command's output alone.
 */
#include "ctl/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "core/crypto.h"
#include "core/signed.h"
#include "ctl/key_file.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using ::testing::HasSubstr;
using testing::mode_of;
using testing::names_in;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Several tests depend on these values. Version 3 is what --bump raises to 4, audit mode is what
// an observe-only scope refuses, and the surface "exec" is the text that gets altered to break a
// signature. Because issued_at is given, signing does not take it from the clock.
constexpr char kPolicy[] = R"({"schema": 1, "policy_id": "corp", "version": 3,
  "issued_at": 1700000000, "mode": "audit", "default_decision": "deny",
  "rules": [{"id": "no-tmp", "action": "deny", "match": {"path": "/tmp/**"}, "surface": "exec"}]})";

// Reads a public key file as raw key bytes. A wrong size fails the test but does not stop it,
// since a fatal assertion cannot be used in a function that returns a value; the copy is therefore
// bounded by the shorter length, and missing bytes stay zero.
core::PublicKey public_key_in(const std::string& pub_path) {
  const std::string bytes = read_file(pub_path);
  core::PublicKey pk{};
  EXPECT_EQ(bytes.size(), pk.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), pk.size()), pk.begin());
  return pk;
}

// Runs commands against the real file system of a temporary directory, a fixed clock and
// captured output; "trust directories" are read as the set of keys named in `trusted`.
class CommandsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the clock and streams must stay
  // above env_. The trusted set can come after it, because the loader just captures the fixture
  // here and reads the set when it is called.
  CommandsTest() : env_{platform::real_fs(), clock_, out_, err_, loader()} {}

  // Ignores the directory it is asked for, so the name "trust" in the tests needs no directory on
  // disk. The set is read afresh on every call, which lets a test change who is trusted between
  // two commands.
  AnchorLoader loader() {
    return [this](const std::string&) -> Result<core::TrustAnchors> {
      core::TrustAnchors anchors;
      for (const auto& [pub, caps] : trusted_) anchors.push_scoped(public_key_in(pub), caps);
      return anchors;
    };
  }

  // A key made by keygen, with its scope beside it.
  std::string make_key(const std::string& name, core::AnchorCaps caps = {}) {
    // Overwriting is off, so a test that makes two keys must give them different names.
    auto r = cmd_keygen(Keygen{dir_ / "keys", name, caps, false}, env_);
    EXPECT_TRUE(r) << r.error().report();
    // Drops keygen's own text, so the next output() starts with the command under test.
    out_.str("");
    // The path is that of the private key; the public key and any scope file share its stem in the
    // same directory.
    return dir_ / "keys" + "/" + name + ".key";
  }

  // Returns what was printed since the last drain and leaves an empty stream in the same object,
  // which env_ goes on writing to. The error stream is not drained.
  std::string output() { return std::exchange(out_, {}).str(); }

  TempDir dir_;
  // One hundred seconds after the issued_at in kPolicy, so a time filled in from the clock can be
  // told from one that was given.
  platform::FixedClock clock_{1700000100};
  std::ostringstream out_, err_;
  Env env_;
  // Pairs of public key path and the scope granted to it. This scope is separate from the .caps
  // file beside the key, so a test can trust a key for less than it was made for.
  std::vector<std::pair<std::string, core::AnchorCaps>> trusted_;
};

TEST_F(CommandsTest, KeygenWritesTheKeyPairAndItsScope) {
  const core::AnchorCaps caps{std::vector{core::Capability::kPolicy, core::Capability::kUpdate},
                              core::Mode::kAudit};
  ASSERT_TRUE(cmd_keygen(Keygen{dir_ / "keys", "ops", caps, false}, env_));
  const std::string keys = dir_ / "keys";
  EXPECT_EQ(mode_of(keys), 0700u);  // created private
  EXPECT_EQ(names_in(keys), (std::vector<std::string>{"ops.caps", "ops.key", "ops.pub"}));
  // The private key is for its owner alone, while the public key and scope can be read by
  // everyone.
  EXPECT_EQ(mode_of(keys + "/ops.key"), 0600u);
  EXPECT_EQ(mode_of(keys + "/ops.pub"), 0644u);
  EXPECT_EQ(mode_of(keys + "/ops.caps"), 0644u);
  // Compared byte for byte, including the order of the kinds and the final newline.
  EXPECT_EQ(read_file(keys + "/ops.caps"),
            "{\"kinds\":[\"policy\",\"update\"],\"max_mode\":\"audit\"}\n");

  // The private key matches the public one, and the id printed is the agent's hex_id.
  auto key = read_key_file(keys + "/ops.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), public_key_in(keys + "/ops.pub"));
  const std::string out = output();
  EXPECT_THAT(out, HasSubstr("key id      : " + core::hex_id(key->key_id()) + "\n"));
  EXPECT_THAT(out, HasSubstr("(kinds: policy, update; max mode: audit)\n"));
  // The secret never appears in what is printed.
  const std::string seed_hex = read_file(keys + "/ops.key").substr(25, 64);
  // The offset 25 used for seed_hex skips the 24-character header line and its newline, and 64
  // hexadecimal digits of seed follow. Both streams are searched.
  EXPECT_THAT(out + err_.str(), Not(HasSubstr(seed_hex)));
}

TEST_F(CommandsTest, KeygenNeverOverwritesWithoutForce) {
  // Made with a scope so that a .caps file exists for the forced replacement to remove.
  const std::string key = make_key("ops", {std::nullopt, core::Mode::kObserve});
  const std::string keys = dir_ / "keys";
  const std::string before = read_file(key);
  // Any one of the three files must block the whole command, so each is tried alone in a fresh
  // directory. The scope file counts even though the unrestricted key asked for here would not
  // write one.
  for (const char* existing : {"ops.key", "ops.pub", "ops.caps"}) {
    SCOPED_TRACE(existing);
    TempDir other;
    write_file(other / existing, "keep");
    auto r = cmd_keygen(Keygen{other.path(), "ops", {}, false}, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), other / existing +
                                       " exists; refusing to overwrite it (use --force to "
                                       "replace the key)");
    EXPECT_EQ(names_in(other.path()), std::vector<std::string>{existing});  // nothing new
    EXPECT_EQ(read_file(other / existing), "keep");
  }

  // --force replaces the pair; an unrestricted replacement drops the old scope, which would
  // otherwise bind the new key.
  ASSERT_TRUE(cmd_keygen(Keygen{keys, "ops", {}, true}, env_));
  // Different contents show that a new key was generated, not the old one written again.
  EXPECT_NE(read_file(key), before);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(names_in(keys), (std::vector<std::string>{"ops.key", "ops.pub"}));
}

TEST_F(CommandsTest, KeygenLeavesNoHalfKeyPairBehind) {
  // The public key's rename fails after the private key is in place.
  class FailPubRename : public platform::ForwardingFs {
   public:
    FailPubRename() : ForwardingFs(platform::real_fs()) {}
    Result<void> sys_rename(const std::string& a, const std::string& b) override {
      // Only a destination ending in .pub fails; other renames reach the real file system, so the
      // failure comes part way through.
      if (b.ends_with(".pub")) return std::unexpected(Error::os(EIO));
      return ForwardingFs::sys_rename(a, b);
    }
  } fs;
  // The fixture's env_ is tied to the real file system, so the failing one needs its own Env. The
  // streams are shared, which is why out_ can be checked below.
  Env env{fs, clock_, out_, err_, loader()};
  auto r = cmd_keygen(Keygen{dir_.path(), "ops", {std::nullopt, core::Mode::kAudit}, false}, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write " + dir_ / "ops.pub");
  // The directory has to end up empty, so the private key that was already in place must be
  // removed along with any temporary file.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{});
  // Nothing may be announced for a key that does not exist in the end.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(CommandsTest, SignPolicyWritesWhatTheAgentAccepts) {
  const std::string key = make_key("ops", {std::vector{core::Capability::kPolicy}, std::nullopt});
  write_file(dir_ / "p.json", kPolicy);
  ASSERT_TRUE(cmd_sign_policy(SignPolicy{key, dir_ / "p.json", dir_ / "policy.tvk"}, env_));
  EXPECT_EQ(mode_of(dir_ / "policy.tvk"), 0644u);
  const std::string out = output();
  EXPECT_THAT(out, HasSubstr("signed policy \"corp\" v3 (mode Audit, default Deny, 1 rules)"));
  // The scope is picked up from the .caps file beside the key, without being named on the command
  // line. An unset limit is shown as "any".
  EXPECT_THAT(out,
              HasSubstr("scope (kinds: policy; max mode: any) from " + dir_ / "keys/ops.caps"));

  // A second run replaces the bundle with identical bytes.
  const std::string first = read_file(dir_ / "policy.tvk");
  // The bytes can match because Ed25519 signatures are deterministic and kPolicy carries its own
  // issued_at, so no clock reading enters the payload.
  ASSERT_TRUE(cmd_sign_policy(SignPolicy{key, dir_ / "p.json", dir_ / "policy.tvk"}, env_));
  EXPECT_EQ(read_file(dir_ / "policy.tvk"), first);

  trusted_ = {{dir_ / "keys/ops.pub", {std::vector{core::Capability::kPolicy}, std::nullopt}}};
  // Discards the second signing's text, so the verdict checked below can come from inspect alone.
  output();
  ASSERT_TRUE(cmd_inspect(Inspect{dir_ / "policy.tvk", "trust", KindChoice::kAuto}, env_));
  EXPECT_THAT(output(), HasSubstr("verdict   : accepted, signed by anchor "));
}

TEST_F(CommandsTest, SignPolicySaysWhatItFilledInAndWhatWillExpire) {
  const std::string key = make_key("ops");
  // issued_at is left out so that the clock has to supply it, and not_after lies far before the
  // clock's 1700000100.
  write_file(dir_ / "p.json", R"({"schema": 1, "policy_id": "p", "version": 1, "mode": "audit",
                                   "default_decision": "deny", "not_after": 1000})");
  ASSERT_TRUE(cmd_sign_policy(SignPolicy{key, dir_ / "p.json", dir_ / "policy.tvk"}, env_));
  EXPECT_THAT(output(), HasSubstr("issued_at 1700000100 (now: not given in " + dir_ / "p.json"));
  // The whole stream is compared, so this must be the one warning. An expired policy is still
  // signed.
  EXPECT_EQ(err_.str(), "warning: not_after 1000 is already past (now 1700000100)\n");
  ASSERT_TRUE(cmd_inspect(Inspect{dir_ / "policy.tvk", std::nullopt, KindChoice::kAuto}, env_));
  // Read back from the bundle, which shows that the filled-in time was signed and not merely
  // printed.
  EXPECT_THAT(output(), HasSubstr("\"issued_at\": 1700000100,\n  \"not_after\": 1000,"));
}

// The version signed is the JSON's unless the command line asks for another.
TEST_F(CommandsTest, SignPolicySignsTheVersionAskedFor) {
  const std::string key = make_key("ops");
  write_file(dir_ / "p.json", kPolicy);
  const std::string in = dir_ / "p.json";
  // The JSON holds version 3 throughout: the first row keeps it, --version replaces it with 9, and
  // --bump signs 3 + 1 = 4. An empty version_line means that no version line may be printed.
  const struct {
    const char* name;
    std::optional<uint64_t> version;
    bool bump;
    const char* signed_line;
    std::string version_line;
  } cases[] = {
      {"as written", std::nullopt, false, "signed policy \"corp\" v3 ", ""},
      {"--version", 9, false, "signed policy \"corp\" v9 ",
       "version 9 (--version; " + in + " has 3)\n"},
      {"--bump", std::nullopt, true, "signed policy \"corp\" v4 ",
       "version 4 (--bump; " + in + " has 3)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cmd_sign_policy(SignPolicy{key, in, dir_ / "policy.tvk", c.version, c.bump}, env_));
    const std::string out = output();
    EXPECT_THAT(out, HasSubstr(c.signed_line));
    if (c.version_line.empty()) {
      // The leading newline ties the match to the start of a line.
      EXPECT_THAT(out, Not(HasSubstr("\nversion ")));
    } else {
      EXPECT_THAT(out, HasSubstr(c.version_line));
    }
    ASSERT_TRUE(cmd_inspect(Inspect{dir_ / "policy.tvk", std::nullopt, KindChoice::kAuto}, env_));
    // Yields 3, 9 and 4 for the three rows, checked against the signed payload and not the
    // signer's own report.
    EXPECT_THAT(output(),
                HasSubstr(fmt::format("\"version\": {},", c.version.value_or(c.bump ? 4 : 3))));
  }
  // This is 2^64 - 1, the highest version that fits, so adding one would wrap round to 0. The bump
  // must be refused and no bundle written.
  write_file(dir_ / "max.json", R"({"schema": 1, "policy_id": "p", "version": 18446744073709551615,
                                    "mode": "audit", "default_decision": "deny"})");
  auto r = cmd_sign_policy(SignPolicy{key, dir_ / "max.json", dir_ / "max.tvk", {}, true}, env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("is at the highest version; --bump cannot raise it"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "max.tvk"));
}

TEST_F(CommandsTest, SignPolicyRefusesBadInputAndWritesNothing) {
  const std::string key = make_key("ops");
  const std::string updates = make_key("upd", {std::vector{core::Capability::kUpdate}, {}});
  const std::string loose = dir_ / "loose.key";
  // The contents are those of the good key, which leaves the file mode as the sole reason for
  // refusal.
  write_file(loose, read_file(key), 0640);
  const std::string garbled = dir_ / "garbled.key";
  // The header line is right, so the reader gets as far as the seed line and fails there.
  write_file(garbled, "tervak-ed25519-secret-v1\nzz\n", 0600);
  const std::string upd_id = [&] {
    auto k = read_key_file(updates);
    return core::hex_id(k->key_id());
  }();
  write_file(dir_ / "p.json", kPolicy);
  // The text is 13 characters long and stops after a comma, so the parser reports column 14, where
  // it expected the next key.
  write_file(dir_ / "broken.json", "{\"schema\": 1,");
  // Well-formed JSON whose path pattern is twice the limit of 1024 bytes, so the refusal comes
  // from the policy's own checks and not from the JSON parser.
  write_file(dir_ / "long.json",
             std::string(R"({"schema": 1, "policy_id": "p", "version": 1, "mode": "enforce",
               "default_decision": "deny", "rules": [{"id": "r1", "action": "deny",
               "surface": "exec", "match": {"path": ")") +
                 std::string(2048, 'a') + "\"}}]}");
  const std::string p = dir_ / "p.json";
  // Each chain runs from the outermost context to the root cause and is compared in full.
  const struct {
    std::string key, in;
    std::vector<std::string> chain;
  } cases[] = {
      {key,
       dir_ / "broken.json",
       {"parse " + dir_ / "broken.json",
        "parse error at line 1, column 14: syntax error while parsing object key - unexpected "
        "end of input; expected string literal"}},
      {key,
       dir_ / "absent.json",
       {"open " + dir_ / "absent.json", "No such file or directory (os error 2)"}},
      {key,
       dir_ / "long.json",
       {"malformed document: rule \"r1\": path pattern is 2048 bytes (max 1024)"}},
      {dir_ / "none.key",
       p,
       {"open " + dir_ / "none.key", "No such file or directory (os error 2)"}},
      {loose,
       p,
       {loose +
        " has mode 0640; a private key must not be accessible to group or others "
        "(chmod 600 " +
        loose + ")"}},
      {garbled, p, {"read key " + garbled, "the seed line must be 64 hexadecimal digits"}},
      {updates,
       p,
       {"signer not authorized: anchor " + upd_id +
        " is scoped to AnchorCaps { kinds: Some([Update]), max_mode: None }; refused "
        "Some(Policy) in Audit mode"}},
      // A mistyped --out never replaces an input.
      {key, p, {"--out " + key + " is the input " + key + "; refusing to overwrite it"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.chain.front());
    // The last row is picked out by position: it writes over the key file itself, while the others
    // aim at a bundle. New rows therefore have to go before it.
    const std::string out = i + 1 == std::size(cases) ? key : dir_ / "policy.tvk";
    const std::string key_before = read_file(key);
    auto r = cmd_sign_policy(SignPolicy{c.key, c.in, out}, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "policy.tvk"));
    // Matters most for the last row, where a missing check would replace the private key with a
    // bundle.
    EXPECT_EQ(read_file(key), key_before);
  }
  EXPECT_EQ(out_.str(), "");
  // The exact listing also rules out leftover temporary files.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"broken.json", "garbled.key", "keys",
                                                             "long.json", "loose.key", "p.json"}));
}

TEST_F(CommandsTest, SignUpdateMeasuresTheArtifact) {
  const std::string key = make_key("rel", {std::vector{core::Capability::kUpdate}, {}});
  const std::string artifact(100000, 'x');
  write_file(dir_ / "agent.pkg", artifact);
  SignUpdate cmd;
  cmd.key = key;
  cmd.artifact = dir_ / "agent.pkg";
  cmd.package_id = "tervak";
  cmd.version = 9;
  cmd.agent_version = "0.0.3";
  cmd.os = "linux";
  cmd.arch = "x86_64";
  cmd.min_installed_version = 4;
  // The validity window is deliberately the wrong way round. That earns a warning, yet the
  // descriptor is still signed.
  cmd.not_before = 2000;
  cmd.not_after = 1000;
  cmd.out = dir_ / "update.tvk";
  ASSERT_TRUE(cmd_sign_update(cmd, env_));
  EXPECT_THAT(err_.str(), HasSubstr("warning: --not-before 2000 is after --not-after 1000"));

  trusted_ = {{dir_ / "keys/rel.pub", {std::vector{core::Capability::kUpdate}, {}}}};
  // The first call builds the loader and the second runs it; the directory name is ignored.
  auto anchors = loader()("");
  const std::string bundle = read_file(cmd.out);
  auto envelope = core::decode_payload(
      std::span(reinterpret_cast<const uint8_t*>(bundle.data()), bundle.size()));
  ASSERT_TRUE(envelope);
  // Goes straight to the core verifier and not through inspect, so the signature and scope are
  // judged apart from the commands' own reporting.
  auto verified = core::verify_and_decode_by<core::PackageDoc>(*envelope, *anchors);
  ASSERT_TRUE(verified) << verified.error().display();
  // The digest and size were not given on the command line, so they must have been taken from the
  // artifact file.
  EXPECT_EQ(verified->doc.artifact_sha256, core::sha256(artifact));
  EXPECT_EQ(verified->doc.artifact_bytes, artifact.size());
  EXPECT_EQ(verified->doc.min_installed_version, 4u);
  EXPECT_EQ(verified->doc.platform, (core::Platform{"linux", "x86_64"}));
  EXPECT_EQ(verified->doc.not_before, 2000);

  // A policy-only key is refused before anything is written.
  const std::string pol = make_key("pol", {std::vector{core::Capability::kPolicy}, {}});
  // Everything else in cmd stays as it was in the successful run, which leaves the key's scope as
  // the reason for refusal. The output path has to change because the first bundle already exists.
  cmd.key = pol;
  cmd.out = dir_ / "other.tvk";
  auto r = cmd_sign_update(cmd, env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("refused Some(Update)"));
  EXPECT_FALSE(std::filesystem::exists(cmd.out));
}

TEST_F(CommandsTest, InspectReportsTheAgentsVerdict) {
  const std::string key = make_key("ops");
  write_file(dir_ / "p.json", kPolicy);
  ASSERT_TRUE(cmd_sign_policy(SignPolicy{key, dir_ / "p.json", dir_ / "policy.tvk"}, env_));
  output();
  const std::string bundle = read_file(dir_ / "policy.tvk");

  // Without a trust directory: everything but a verdict.
  ASSERT_TRUE(cmd_inspect(Inspect{dir_ / "policy.tvk", std::nullopt, KindChoice::kAuto}, env_));
  std::string out = output();
  auto k = read_key_file(key);
  EXPECT_THAT(out, HasSubstr("key id    : " + core::hex_id(k->key_id()) + "\n"));
  EXPECT_THAT(out, HasSubstr("algorithm : 1 (Ed25519)\n"));
  EXPECT_THAT(out, HasSubstr("signature : 64 bytes\n"));
  EXPECT_THAT(out, HasSubstr("kind      : policy\n"));
  EXPECT_THAT(out, HasSubstr("\"policy_id\": \"corp\""));
  EXPECT_THAT(out, HasSubstr("verdict   : not checked"));

  // Changed after signing: the last byte of the payload's "exec" ("exet").
  std::string tampered = bundle;
  const size_t at = tampered.rfind("exec");
  // Indexing from npos below would write outside the string.
  ASSERT_NE(at, std::string::npos);
  // Replaces one letter and keeps the length, so the envelope still decodes and the failure is the
  // signature's.
  tampered[at + 3] = 't';
  write_file(dir_ / "tampered.tvk", tampered);
  // The signing key is trusted without limits here, so neither an unknown key nor a narrow scope
  // can explain the rejection.
  trusted_ = {{dir_ / "keys/ops.pub", {}}};
  auto r = cmd_inspect(Inspect{dir_ / "tampered.tvk", "trust", KindChoice::kAuto}, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"the agent would reject " +
                                                             dir_ / "tampered.tvk" + " as a policy",
                                                         "signature verification failed"}));
  // The report is printed in full although the command returned an error.
  out = output();
  EXPECT_THAT(out, HasSubstr("verdict   : REJECTED - signature verification failed\n"));
  // The changed payload no longer decodes; inspect says so rather than failing.
  EXPECT_THAT(out, HasSubstr("document  : does not decode: malformed document: decode: unknown "
                             "variant `exet`"));

  // A key the trust directory does not hold.
  trusted_.clear();
  // Uses the untouched bundle, so the missing key is the only thing wrong.
  r = cmd_inspect(Inspect{dir_ / "policy.tvk", "trust", KindChoice::kAuto}, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().back(), "no trust anchor for this key id");

  // Not an envelope at all.
  write_file(dir_ / "junk.tvk", "\x81\x01");
  r = cmd_inspect(Inspect{dir_ / "junk.tvk", std::nullopt, KindChoice::kAuto}, env_);
  ASSERT_FALSE(r);
  // The outer message names the file, and the decoding reason sits at the end of the chain.
  EXPECT_EQ(r.error().message(), "decode " + dir_ / "junk.tvk");
  EXPECT_THAT(r.error().chain().back(), ::testing::StartsWith("malformed document: decode: "));
}

TEST_F(CommandsTest, ValidateJudgesJsonAndBundlesAsTheAgentWould) {
  const std::string key = make_key("ops");
  write_file(dir_ / "p.json", kPolicy);
  // The first "1," in kPolicy belongs to the schema field, so this turns schema 1 into schema 2
  // and leaves the rest alone.
  write_file(dir_ / "s2.json",
             std::string(kPolicy).replace(std::string(kPolicy).find("1,"), 2, "2,"));
  ASSERT_TRUE(cmd_sign_policy(SignPolicy{key, dir_ / "p.json", dir_ / "policy.tvk"}, env_));
  output();

  ASSERT_TRUE(cmd_validate(Validate{dir_ / "p.json", std::nullopt, KindChoice::kAuto}, env_));
  EXPECT_THAT(output(), HasSubstr("ok: policy \"corp\" v3 mode=Audit default=Deny rules=1"));
  auto r = cmd_validate(Validate{dir_ / "s2.json", std::nullopt, KindChoice::kAuto}, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "schema mismatch: expected 1, got 2");

  // Without a trust directory a bundle is judged by its contents, and the output has to say that
  // signature and scope were left out.
  ASSERT_TRUE(cmd_validate(Validate{dir_ / "policy.tvk", std::nullopt, KindChoice::kAuto}, env_));
  EXPECT_THAT(output(), HasSubstr("signature and scope not checked"));
  // The key is trusted up to observe mode while the policy asks for audit, so a correctly signed
  // bundle is still refused for its scope.
  trusted_ = {{dir_ / "keys/ops.pub", {std::nullopt, core::Mode::kObserve}}};
  r = cmd_validate(Validate{dir_ / "policy.tvk", "trust", KindChoice::kAuto}, env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("refused Some(Policy) in Audit mode"));
  // Read as an update descriptor, the policy's payload is malformed.
  r = cmd_validate(Validate{dir_ / "policy.tvk", std::nullopt, KindChoice::kUpdate}, env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("malformed document: decode: "));
}

}  // namespace
}  // namespace tervak::ctl
