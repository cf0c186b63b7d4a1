// Loading the trust anchors from a real trust directory and from TERVAK_ANCHORS: what loads,
// what is skipped with which warning, and what refuses start-up.
#include "state/anchors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "platform/accounts.h"
#include "platform/diag.h"
#include "platform/fs.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::state {
namespace {

using core::AnchorCaps;
using core::Capability;
using ::testing::HasSubstr;
using testing::log_lines;
using testing::TempDir;
using testing::TestSigner;
using testing::write_file;

// The form a .pub file holds: the 32 key bytes themselves.
std::string raw(const core::PublicKey& key) { return std::string(key.begin(), key.end()); }
// The form TERVAK_ANCHORS holds: 64 hex digits for each key.
std::string hex(const core::PublicKey& key) { return core::hex_encode(key); }

// The same seed gives the same key, so a test can plant a key and later recognise it by its seed.
// Different seeds stand for different signers.
core::PublicKey key_of(uint8_t seed) { return TestSigner(seed).public_key(); }

// The captured diagnostic lines without their timestamps: "LEVEL target: message k=v".
// Reports the trust directory as owned by `dir_owner` and its files by `file_owner`: the
// ownership rule without needing root to chown.
class OwnerFs final : public platform::ForwardingFs {
 public:
  OwnerFs() : ForwardingFs(platform::real_fs()) {}
  std::optional<uid_t> dir_owner, file_owner;
  std::optional<std::string> vanish;  // an entry name whose open reports "not found"
  bool fail_listing = false;

  // The type of the open file decides which owner applies, and an unset owner leaves the real one.
  // The mode bits stay real, so the write-bit rule still sees what is on disk. A failed fstat
  // passes through unchanged.
  Result<struct stat> fstat(int fd) override {
    auto st = base_.fstat(fd);
    const auto& owner = st && S_ISDIR(st->st_mode) ? dir_owner : file_owner;
    if (st && owner) st->st_uid = *owner;
    return st;
  }
  // Entries are opened relative to the directory's descriptor, so vanish is compared with a bare
  // name such as "gone.pub", not with a full path.
  Result<int> sys_openat(int d, const std::string& p, int flags, mode_t mode = 0) override {
    if (vanish && p == *vanish) return std::unexpected(Error::os(ENOENT));
    return ForwardingFs::sys_openat(d, p, flags, mode);
  }
  Result<std::vector<std::string>> sys_list_dirfd(int fd) override {
    if (fail_listing) return std::unexpected(Error::os(EACCES));
    return ForwardingFs::sys_list_dirfd(fd);
  }
};

class AnchorsTest : public ::testing::Test {
 protected:
  // 0700 gives the directory no group or world write bit, whatever the umask. Capturing from
  // "info" up takes in the scoped-anchor lines as well as the warnings.
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    diag::capture_for_test(captured_, "info");
  }
  void put_key(const std::string& stem, const std::string& content, int mode = 0600) {
    write_file(dir_ + "/" + stem + ".pub", content, mode);
  }
  void put_caps(const std::string& stem, const std::string& json, int mode = 0600) {
    write_file(dir_ + "/" + stem + ".caps", json, mode);
  }
  // The default effective uid is 0, for which TERVAK_ANCHORS is refused. Tests that want keys from
  // the variable pass 1000.
  Result<core::TrustAnchors> load(const char* env = nullptr, uid_t euid = 0,
                                  platform::Fs& fs = platform::real_fs()) {
    accounts_.set_effective_uid(euid);
    return load_anchors(dir_, env, fs, accounts_);
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. On failure the test
  // goes on with an empty set. The message is built only on failure, when a.error() exists.
  core::TrustAnchors load_ok(const char* env = nullptr, uid_t euid = 0) {
    auto a = load(env, euid);
    EXPECT_TRUE(a.has_value()) << a.error().one_line();
    return a ? std::move(*a) : core::TrustAnchors();
  }
  std::vector<std::string> lines() const { return log_lines(captured_.str()); }

  TempDir tmp_;
  // Initialised from tmp_, so it must be declared after it.
  std::string dir_ = tmp_ / "trust";
  platform::FakeAccounts accounts_;
  std::ostringstream captured_;
};

// Covers the two spellings of a caps file, an object with named members and an array of kinds then
// max mode. Null or a missing member means no limit, whereas an empty kinds list means no kind is
// allowed.
TEST_F(AnchorsTest, KeysWithAndWithoutCapabilities) {
  put_key("unrestricted", raw(key_of(1)));
  put_key("update-only", raw(key_of(2)));
  put_caps("update-only", R"({"kinds": ["update"]})");
  put_key("empty-object", raw(key_of(3)));
  put_caps("empty-object", "{}");
  put_key("no-kinds", raw(key_of(4)));
  put_caps("no-kinds", R"({"kinds": [], "max_mode": null})");
  put_key("array-form", raw(key_of(5)));
  put_caps("array-form", R"([null, "audit"])");
  // Skipped without a word: no "pub" extension, a hidden name with no extension, a lone caps.
  write_file(dir_ + "/notes.txt", "x");
  write_file(dir_ + "/.pub", raw(key_of(6)));
  write_file(dir_ + "/README", "x");
  put_caps("orphan", "{}");

  const core::TrustAnchors anchors = load_ok();
  // Gives nullopt for a key that was not loaded, so a missing anchor cannot pass for an
  // unrestricted one, which is AnchorCaps{}. It also checks each match's key id against the key.
  auto caps_of = [&](uint8_t seed) -> std::optional<AnchorCaps> {
    for (const auto& a : anchors) {
      if (a.public_key == key_of(seed)) {
        EXPECT_EQ(a.key_id, core::key_id_of(a.public_key));
        return a.caps;
      }
    }
    return std::nullopt;
  };
  EXPECT_EQ(anchors.size(), 5u);
  EXPECT_EQ(caps_of(1), AnchorCaps{});
  EXPECT_EQ(caps_of(2), (AnchorCaps{std::vector{Capability::kUpdate}, std::nullopt}));
  EXPECT_EQ(caps_of(3), AnchorCaps{});
  EXPECT_EQ(caps_of(4), (AnchorCaps{std::vector<Capability>{}, std::nullopt}));
  EXPECT_EQ(caps_of(5), (AnchorCaps{std::nullopt, core::Mode::kAudit}));

  // Sorted because the order of a directory listing is not fixed.
  std::vector<std::string> got = lines();
  std::sort(got.begin(), got.end());
  // Three lines for five keys: an anchor is announced when its caps limit something, and "{}"
  // limits nothing.
  EXPECT_EQ(got, (std::vector<std::string>{
                     // The scope in the operator's words, as keygen's options say it.
                     "INFO tervak_enforcer::anchors: scoped anchor path=\"" + dir_ +
                         "/array-form.pub\" caps=\"kinds: any; max mode: audit\"",
                     "INFO tervak_enforcer::anchors: scoped anchor path=\"" + dir_ +
                         "/no-kinds.pub\" caps=\"kinds: none; max mode: any\"",
                     "INFO tervak_enforcer::anchors: scoped anchor path=\"" + dir_ +
                         "/update-only.pub\" caps=\"kinds: update; max mode: any\"",
                 }));
}

// The cases below plant files from plain lambdas, outside the fixture and its helpers.
void put(const std::string& path, const std::string& content, int mode = 0600) {
  write_file(path, content, mode);
}

// Each bad entry is skipped with one WARN naming it and the reason; the good key still loads.
TEST(AnchorEntries, BadEntriesAreSkippedWithTheirReason) {
  // `dir` is the trust directory, `out` a directory outside it. In `reason`, "{dir}" stands for
  // the trust directory and a final '*' makes the rest a prefix.
  using Plant = std::function<void(const std::string& dir, const std::string& out)>;
  // The hex case is a file of 65 bytes, yet the reason says 33: the count goes no further than one
  // byte past the 32 allowed, which is enough to know the file is too long.
  struct Case {
    const char* name;
    Plant plant;  // plants the entry "bad.pub" (and maybe "bad.caps")
    std::string reason;
  } cases[] = {
      {"group-writable key", [](auto& dir, auto&) { put(dir + "/bad.pub", raw(key_of(9)), 0664); },
       "{dir}/bad.pub is group/world-writable; refusing (trust root must not be tamperable)"},
      {"world-writable caps",
       [](auto& dir, auto&) {
         // In the caps cases the key itself is good, so the caps file alone is the reason for the
         // skip. Loading the key without its caps would turn a scoped anchor into an unrestricted
         // one.
         put(dir + "/bad.pub", raw(key_of(9)));
         put(dir + "/bad.caps", "{}", 0602);
       },
       "{dir}/bad.caps is group/world-writable; refusing (trust root must not be tamperable)"},
      {"hex text instead of raw bytes",
       [](auto& dir, auto&) { put(dir + "/bad.pub", hex(key_of(9)) + "\n"); },
       "public key must be 32 bytes, got 33"},
      {"short key", [](auto& dir, auto&) { put(dir + "/bad.pub", raw(key_of(9)).substr(0, 31)); },
       "public key must be 32 bytes, got 31"},
      {"empty key", [](auto& dir, auto&) { put(dir + "/bad.pub", ""); },
       "public key must be 32 bytes, got 0"},
      {"caps with an extra member",
       [](auto& dir, auto&) {
         put(dir + "/bad.pub", raw(key_of(9)));
         put(dir + "/bad.caps", R"({"kinds": null, "extra": 1})");
       },
       "parse {dir}/bad.caps: *"},
      {"caps that are not JSON",
       [](auto& dir, auto&) {
         put(dir + "/bad.pub", raw(key_of(9)));
         put(dir + "/bad.caps", "kinds=policy");
       },
       "parse {dir}/bad.caps: *"},
      {"caps over 4096 bytes",
       [](auto& dir, auto&) {
         put(dir + "/bad.pub", raw(key_of(9)));
         // One brace, 4095 spaces and one brace make 4097 bytes, one over the limit. The text is
         // valid JSON, so nothing but its size can refuse it.
         put(dir + "/bad.caps", "{" + std::string(4095, ' ') + "}");
       },
       "{dir}/bad.caps is over 4096 bytes"},
      {"key as a symbolic link",
       [](auto& dir, auto& out) {
         // The target is a good key with a good mode, which leaves the link itself as the reason.
         // The caps link further down is built the same way.
         put(out + "/elsewhere.pub", raw(key_of(9)));
         ASSERT_EQ(::symlink((out + "/elsewhere.pub").c_str(), (dir + "/bad.pub").c_str()), 0);
       },
       "open {dir}/bad.pub: *"},
      {"key as a FIFO",
       [](auto& dir, auto&) { ASSERT_EQ(::mkfifo((dir + "/bad.pub").c_str(), 0600), 0); },
       "{dir}/bad.pub is not a regular file"},
      {"key as a directory",
       [](auto& dir, auto&) { ASSERT_EQ(::mkdir((dir + "/bad.pub").c_str(), 0700), 0); },
       "{dir}/bad.pub is not a regular file"},
      {"caps as a symbolic link",
       [](auto& dir, auto& out) {
         put(dir + "/bad.pub", raw(key_of(9)));
         put(out + "/caps.json", "{}");
         ASSERT_EQ(::symlink((out + "/caps.json").c_str(), (dir + "/bad.caps").c_str()), 0);
       },
       "open {dir}/bad.caps: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp / "trust";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The good key shows that loading goes on past the bad entry. Without it no anchor would be
    // left, and that is an error of its own.
    put(dir + "/good.pub", raw(key_of(1)));
    // For the FIFO case, an open that waits for a writer would hang here, since nothing writes to
    // it.
    c.plant(dir, tmp.path());
    std::ostringstream captured;
    diag::capture_for_test(captured, "info");

    platform::FakeAccounts accounts;
    auto anchors = load_anchors(dir, nullptr, platform::real_fs(), accounts);
    ASSERT_TRUE(anchors.has_value()) << anchors.error().one_line();
    ASSERT_EQ(anchors->size(), 1u);
    EXPECT_EQ(anchors->anchors()[0].public_key, key_of(1));

    const auto got = log_lines(captured.str());
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
    std::string expected = "WARN tervak_enforcer::anchors: skipping anchor path=\"" + dir +
                           "/bad.pub\" error=\"" + c.reason;
    // Replaces every "{dir}", five characters long, with this case's temporary path, which is
    // known only now.
    for (size_t at; (at = expected.find("{dir}")) != std::string::npos;) {
      expected.replace(at, 5, dir);
    }
    // With a final '*' the text after it comes from the system or the JSON parser and is not
    // compared. Otherwise the closing quote is added and the whole line must match.
    if (expected.ends_with('*')) {
      EXPECT_THAT(got[0], ::testing::StartsWith(expected.substr(0, expected.size() - 1)));
    } else {
      EXPECT_EQ(got[0], expected + '"');
    }
  }
}

TEST_F(AnchorsTest, KeysOwnedByAnotherUserAreSkipped) {
  put_key("k", raw(key_of(1)));
  put_key("other", raw(key_of(2)));
  OwnerFs fs;
  // dir_owner stays unset, so the directory keeps its real owner and passes; just the files are
  // refused, each with its own warning.
  fs.file_owner = 4242;
  auto anchors = load(nullptr, 0, fs);
  ASSERT_FALSE(anchors.has_value()) << "every key skipped leaves nothing";
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  // Matching from ".pub" on suits either key, so it does not matter which of the two was read
  // first.
  EXPECT_THAT(got[0], HasSubstr(".pub is owned by uid 4242, not root or this process (uid 0); "
                                "refusing"));

  // The agent's own user may own them too.
  captured_.str("");
  fs.file_owner = 1000;
  auto own = load(nullptr, 1000, fs);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->size(), 2u);
}

TEST_F(AnchorsTest, KeyVanishingBetweenListingAndOpening) {
  put_key("gone", raw(key_of(1)));
  put_key("here", raw(key_of(2)));
  OwnerFs fs;
  // The listing still names gone.pub and only its open fails with ENOENT, as when a file is
  // removed between the two steps. This is reported as vanished and does not stop the other key
  // from loading.
  fs.vanish = "gone.pub";
  auto anchors = load(nullptr, 0, fs);
  ASSERT_TRUE(anchors.has_value());
  EXPECT_EQ(anchors->size(), 1u);
  EXPECT_EQ(lines(),
            std::vector<std::string>{"WARN tervak_enforcer::anchors: skipping anchor path=\"" +
                                     dir_ + "/gone.pub\" error=\"anchor vanished\""});
}

// Problems with the directory itself refuse start-up, even when the variable would supply keys.
TEST_F(AnchorsTest, DirectoryProblemsAreFatal) {
  put_key("k", raw(key_of(1)));
  // A good key that uid 1000 may supply through the variable. Each refusal below therefore shows
  // that the directory's problem is not passed over because another source has keys.
  const std::string env = hex(key_of(2));
  {
    SCOPED_TRACE("mode 0775");
    // Set with chmod because the umask could strip the group write bit from a mode given to mkdir.
    // The mode is put back at the end of the block, since the later blocks need a directory that
    // passes.
    ASSERT_EQ(::chmod(dir_.c_str(), 0775), 0);
    auto a = load(env.c_str(), 1000);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().one_line(), dir_ +
                                        " is group/world-writable; refusing (trust root must "
                                        "not be tamperable)");
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }
  {
    SCOPED_TRACE("owned by another user");
    OwnerFs fs;
    fs.dir_owner = 4242;
    auto a = load(env.c_str(), 1000, fs);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().one_line(),
              dir_ + " is owned by uid 4242, not root or this process (uid 1000); refusing");
  }
  {
    SCOPED_TRACE("listing fails");
    OwnerFs fs;
    fs.fail_listing = true;
    auto a = load(env.c_str(), 1000, fs);
    ASSERT_FALSE(a.has_value());
    // Checks the first element of the chain, the loader's own context, and leaves out the system's
    // text for EACCES.
    EXPECT_EQ(a.error().chain().front(), "read " + dir_);
  }
  {
    SCOPED_TRACE("a symbolic link to a good directory");
    // The target would pass every check, so the link is the sole reason to refuse.
    const std::string link = tmp_ / "link";
    ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
    auto a = load_anchors(link, env.c_str(), platform::real_fs(), accounts_);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().one_line(), link + " is a symlink; refusing");
    // A trailing slash makes the system follow the link; it is still refused.
    for (const std::string& spelt : {link + "/", link + "//"}) {
      SCOPED_TRACE(spelt);
      auto slashed = load_anchors(spelt, env.c_str(), platform::real_fs(), accounts_);
      ASSERT_FALSE(slashed.has_value()) << slashed->size() << " anchors loaded through a link";
      // The message names the link without its slashes, so the path has been trimmed by the time
      // it is reported.
      EXPECT_EQ(slashed.error().one_line(), link + " is a symlink; refusing");
    }
  }
}

// Whoever can rename entries beside the trust directory swaps it, just after it was vetted, for
// a world-writable one holding their key and no caps file. What is listed and loaded must be the
// directory that was vetted.
TEST_F(AnchorsTest, DirectorySwappedAfterVettingIsNotTheOneLoaded) {
  put_key("k", raw(key_of(1)));
  put_caps("k", R"({"kinds": ["update"]})");
  const std::string evil = tmp_ / "evil";
  ASSERT_EQ(::mkdir(evil.c_str(), 0700), 0);
  // The planted file has the same name as the vetted one. A loader that went back to the path
  // would find it, and with no caps file beside it would take key 66 as unrestricted.
  write_file(evil + "/k.pub", raw(key_of(66)));
  ASSERT_EQ(::chmod(evil.c_str(), 0777), 0);

  // Hooks both ways of listing, by path and by descriptor, so the swap takes place whichever one
  // the loader uses.
  class SwapBeforeListing final : public platform::ForwardingFs {
   public:
    SwapBeforeListing(std::string dir, std::string evil)
        : ForwardingFs(platform::real_fs()), dir_(std::move(dir)), evil_(std::move(evil)) {}
    Result<std::vector<std::string>> sys_list_dir(const std::string& p) override {
      swap();
      return ForwardingFs::sys_list_dir(p);
    }
    Result<std::vector<std::string>> sys_list_dirfd(int fd) override {
      swap();
      return ForwardingFs::sys_list_dirfd(fd);
    }
    bool swapped = false;

   private:
    // Runs once, at the first listing. The vetted directory moves aside and the other takes over
    // its path, but a descriptor opened earlier still refers to the vetted directory after the
    // rename.
    void swap() {
      if (swapped) return;
      swapped = true;
      ASSERT_EQ(::rename(dir_.c_str(), (dir_ + ".vetted").c_str()), 0);
      ASSERT_EQ(::rename(evil_.c_str(), dir_.c_str()), 0);
    }
    std::string dir_, evil_;
  } fs(dir_, evil);

  auto anchors = load(nullptr, 0, fs);
  // If no listing call had been hooked, the checks below would pass without any swap and prove
  // nothing.
  ASSERT_TRUE(fs.swapped);
  ASSERT_TRUE(anchors.has_value()) << anchors.error().one_line();
  ASSERT_EQ(anchors->size(), 1u);
  // Key and caps are both checked, since reading either one through the path would give the
  // planted directory's answer.
  EXPECT_EQ(anchors->anchors()[0].public_key, key_of(1));
  EXPECT_EQ(anchors->anchors()[0].caps,
            (AnchorCaps{std::vector{Capability::kUpdate}, std::nullopt}));
}

// A missing directory is an empty source, not an error, so a key from the variable is enough to
// start. With neither source there is nothing to verify against, and loading fails.
TEST_F(AnchorsTest, MissingDirectoryIsSkippedAndNothingAtAllIsFatal) {
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  const std::string env = hex(key_of(2));
  auto from_env = load(env.c_str(), 1000);
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(from_env->size(), 1u);

  auto none = load(nullptr, 1000);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().one_line(), "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in " +
                                         dir_ + ", or set TERVAK_ANCHORS)");
  // A plain file where the directory should be is no source either.
  write_file(dir_, "not a directory");
  EXPECT_FALSE(load(nullptr, 1000).has_value());
  // Covers all three loads: not one of them logs a warning, neither the success nor the two
  // failures.
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(AnchorsTest, FortyKeysStopAtTheCap) {
  // Seeds 10 to 49 give forty different keys. The one in the variable, 99, is different again, so
  // it is the cap that turns it away and not a match with a key already loaded.
  for (int i = 0; i < 40; ++i) put_key("k" + std::to_string(i), raw(key_of(10 + i)));
  const std::string env = hex(key_of(99));
  const core::TrustAnchors anchors = load_ok(env.c_str(), 1000);
  // 32 of the 41 keys fit. Each source warns once when it meets the cap, not once per key left
  // out.
  EXPECT_EQ(anchors.size(), 32u);
  // One warning from the directory, one from the variable that had no room left.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN tervak_enforcer::anchors: anchor cap reached; ignoring the rest "
                         "max=32",
                         "WARN tervak_enforcer::anchors: anchor cap reached; ignoring the rest "
                         "max=32",
                     }));
}

TEST_F(AnchorsTest, TheVariable) {
  // With the directory gone, the variable is the only source and the anchors keep its order.
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  std::string upper = hex(key_of(2));
  // toupper is undefined for a negative char, hence the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Split at the commas this is five entries: key 1; an empty one, dropped without a word; key 2
  // in capitals with blanks around it, which are trimmed; 62 digits, which are good hex but 31
  // bytes; and "zz", which is not hex. The last two give the two warnings.
  const std::string value =
      hex(key_of(1)) + ",, \t" + upper + " ," + hex(key_of(3)).substr(0, 62) + ",zz";
  const core::TrustAnchors anchors = load_ok(value.c_str(), 1000);
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors.anchors()[0].public_key, key_of(1));
  EXPECT_EQ(anchors.anchors()[1].public_key, key_of(2));
  // The variable has no place for caps, so its keys come in unrestricted.
  EXPECT_TRUE(anchors.anchors()[1].caps.unrestricted());
  EXPECT_EQ(anchors.anchors()[1].key_id, core::key_id_of(key_of(2)));
  const std::string malformed =
      "WARN tervak_enforcer::anchors: skipping malformed TERVAK_ANCHORS entry";
  EXPECT_EQ(lines(), (std::vector<std::string>{malformed, malformed}));
}

TEST_F(AnchorsTest, RootIgnoresTheVariable) {
  put_key("k", raw(key_of(1)));
  const std::string env = hex(key_of(2)) + "," + hex(key_of(3));
  const core::TrustAnchors anchors = load_ok(env.c_str(), 0);
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors.anchors()[0].public_key, key_of(1));
  // One warning for the variable as a whole, though it names two keys.
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN tervak_enforcer::anchors: ignoring "
                                              "TERVAK_ANCHORS: refused for a root daemon (use "
                                              "the trust dir)"});
  // Set to anything, even empty, it is still refused out loud.
  captured_.str("");
  // The result is not needed: load_ok itself checks that loading succeeds, from the key in the
  // directory.
  load_ok("", 0);
  EXPECT_EQ(lines().size(), 1u);
}

// The same key scoped in the directory and unrestricted in the variable stays scoped.
TEST_F(AnchorsTest, SameKeyInBothSourcesIsNarrowed) {
  put_key("k", raw(key_of(1)));
  put_caps("k", R"({"kinds": ["policy"], "max_mode": "audit"})");
  const std::string env = hex(key_of(1));
  const core::TrustAnchors anchors = load_ok(env.c_str(), 1000);
  ASSERT_EQ(anchors.size(), 1u);
  // The two sources make one anchor, not two, and the tighter scope wins. Otherwise naming a key
  // again in the variable would lift the limits its caps file sets.
  EXPECT_EQ(anchors.anchors()[0].caps,
            (AnchorCaps{std::vector{Capability::kPolicy}, core::Mode::kAudit}));
}

// The rule by itself, with no files involved. Root's files are accepted for any process here, but
// a user's files are not accepted for root. One write bit for group (0720) or others (0702) is
// enough to refuse, and the sticky bit in 01777 does not make up for it.
TEST(TrustworthyMeta, OwnerAndWriteBits) {
  struct Case {
    mode_t mode;
    uid_t owner;
    uid_t euid;
    const char* error;  // "" for success
  } cases[] = {
      {0700, 0, 0, ""},
      {0755, 0, 1000, ""},
      {0600, 1000, 1000, ""},
      {0720, 0, 0, "/t is group/world-writable; refusing (trust root must not be tamperable)"},
      {0702, 1000, 1000,
       "/t is group/world-writable; refusing (trust root must not be tamperable)"},
      {01777, 0, 0, "/t is group/world-writable; refusing (trust root must not be tamperable)"},
      {0700, 1000, 0, "/t is owned by uid 1000, not root or this process (uid 0); refusing"},
      {0700, 1001, 1000, "/t is owned by uid 1001, not root or this process (uid 1000); refusing"},
  };
  for (const auto& c : cases) {
    // The mode is printed in octal to match the table, then the stream goes back to decimal for
    // the uid.
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << std::dec << " " << c.owner);
    auto r = trustworthy_meta(c.mode, c.owner, "/t", c.euid);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().one_line(), c.error);
    }
  }
}

}  // namespace
}  // namespace tervak::state
