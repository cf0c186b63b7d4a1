// A test-only signing program for demonstrations: writes the public key of a deterministic test
// key, and policies signed with it. The keys come from a public seed, so nothing this program
// signs may ever be trusted outside a throwaway directory.
//
//   tervak-sign-fixture pubkey SEED OUT.pub
//   tervak-sign-fixture policy SEED OUT.tvk POLICY_ID VERSION MODE DEFAULT [DENY_PATH_GLOB...]
//
// SEED is a number 0-255; MODE is observe|audit|enforce; DEFAULT is allow|deny.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy.h"
#include "support/signer.h"

namespace {

using tervak::testing::TestSigner;

bool parse_u64(std::string_view text, uint64_t* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool write_whole(const char* path, const void* data, size_t len) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data, len) == static_cast<ssize_t>(len);
  return ::close(fd) == 0 && ok;
}

int usage() {
  std::fputs(
      "usage: tervak-sign-fixture pubkey SEED OUT.pub\n"
      "       tervak-sign-fixture policy SEED OUT.tvk POLICY_ID VERSION MODE DEFAULT "
      "[DENY_PATH_GLOB...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  uint64_t seed = 0;
  if (args.size() < 3 || !parse_u64(args[1], &seed) || seed > 255) return usage();
  const TestSigner signer(static_cast<uint8_t>(seed));

  if (args[0] == "pubkey" && args.size() == 3) {
    const auto& key = signer.public_key();
    return write_whole(argv[3], key.data(), key.size()) ? 0 : 1;
  }
  if (args[0] != "policy" || args.size() < 7) return usage();
  tervak::core::PolicyDoc doc;
  doc.policy_id = std::string(args[3]);
  const auto mode = tervak::core::parse_mode(args[5]);
  const auto decision = tervak::core::parse_decision(args[6]);
  if (!parse_u64(args[4], &doc.version) || !mode || !decision) return usage();
  doc.mode = *mode;
  doc.default_decision = *decision;
  for (size_t i = 7; i < args.size(); ++i) {
    tervak::core::Rule rule;
    rule.id = "deny-" + std::to_string(i - 6);
    rule.action = tervak::core::Decision::kDeny;
    rule.match = tervak::core::MatchPath{std::string(args[i])};
    doc.rules.push_back(std::move(rule));
  }
  const auto bytes = tervak::testing::signed_policy_envelope(doc, signer);
  return write_whole(argv[3], bytes.data(), bytes.size()) ? 0 : 1;
}
