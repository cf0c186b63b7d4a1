/*
 * Gives the event log tests a second, independent reading of the on-disk format, plus sample
 * events and a file system that fails on request. The chain reader takes the archives in numeric
 * order and then the active file, splits each line by its fixed layout, and recomputes each hash
 * with OpenSSL, so it doesn't lean on the parser or hasher under test. Format problems are
 * reported as test failures, and a broken record ends the reading with the records accepted so
 * far.
 */
#include "log_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace tervak::eventlog::testing {

namespace {

std::vector<unsigned char> unhex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Comparing i + 1 with the size skips an unpaired last digit and also copes with empty input.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Splits `{"seq":N,"prev":"<64>","hash":"<64>","event":E}` by its fixed layout.
std::optional<LoggedRecord> split_line(const std::string& line) {
  const std::string k0 = R"({"seq":)", k1 = R"(,"prev":")", k2 = R"(","hash":")",
                    k3 = R"(","event":)";
  if (!line.starts_with(k0) || !line.ends_with("}")) return std::nullopt;
  const size_t p1 = line.find(k1);
  if (p1 == std::string::npos) return std::nullopt;
  LoggedRecord r;
  // For a line starting {"seq":12,"prev":" the prefix is 7 characters and p1 is 9, so the number
  // is the 2 characters between.
  r.seq = std::stoull(line.substr(k0.size(), p1 - k0.size()));
  const size_t prev_at = p1 + k1.size();
  r.prev = line.substr(prev_at, 64);
  if (line.compare(prev_at + 64, k2.size(), k2) != 0) return std::nullopt;
  const size_t hash_at = prev_at + 64 + k2.size();
  r.hash = line.substr(hash_at, 64);
  if (line.compare(hash_at + 64, k3.size(), k3) != 0) return std::nullopt;
  const size_t event_at = hash_at + 64 + k3.size();
  // Leaves out the last character, the brace that closes the record rather than the event.
  r.event = line.substr(event_at, line.size() - 1 - event_at);
  return r;
}

}  // namespace

std::string expected_hash_hex(const std::string& prev_hex, uint64_t seq, const std::string& event) {
  std::vector<unsigned char> input = unhex(prev_hex);
  // Appends seq lowest byte first whatever the host's byte order: 0x0102 gives 02 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<unsigned char>(seq >> (8 * i)));
  input.insert(input.end(), event.begin(), event.end());
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), md);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<LoggedRecord> read_whole_chain(const std::string& dir) {
  std::vector<std::pair<uint64_t, std::string>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    // 11 is the length of the prefix "events.log.", so at least one digit must follow it.
    if (name.starts_with("events.log.") && name.size() > 11 &&
        std::all_of(name.begin() + 11, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      files.emplace_back(std::stoull(name.substr(11)), e.path());
    }
  }
  std::sort(files.begin(), files.end());
  // Added after the sort so the active file is read last. Its number also marks it as active
  // below.
  files.emplace_back(UINT64_MAX, dir + "/events.log");

  std::vector<LoggedRecord> out;
  std::string prev(64, '0');
  for (const auto& [number, path] : files) {
    if (!std::filesystem::exists(path)) continue;
    const std::string text = tervak::testing::read_file(path);
    const bool active = number == UINT64_MAX;
    size_t at = 0;
    for (int n = 1; at < text.size(); ++n) {
      const size_t lf = text.find('\n', at);
      // An unfinished last line is tolerated in the active file, where an append may have been cut
      // short, but not in an archive.
      if (lf == std::string::npos) {
        if (!active) ADD_FAILURE() << path << " ends without a line feed";
        break;
      }
      const std::string line = text.substr(at, lf - at);
      at = lf + 1;
      if (line.empty()) continue;
      const auto r = split_line(line);
      if (!r) {
        ADD_FAILURE() << path << ":" << n << " does not have the record layout: " << line;
        return out;
      }
      // The count of records so far is the expected seq, so the chain must start at 0 and have no
      // gaps, even across files.
      if (r->seq != out.size() || r->prev != prev ||
          r->hash != expected_hash_hex(r->prev, r->seq, r->event)) {
        ADD_FAILURE() << path << ":" << n << " breaks the chain at seq " << r->seq
                      << " (expected seq " << out.size() << ")";
        return out;
      }
      // An archive's number is an exclusive upper bound: archive 4096 may hold seq 4095 but not
      // 4096.
      if (!active && r->seq >= number) ADD_FAILURE() << path << " holds seq " << r->seq;
      prev = r->hash;
      out.push_back(*r);
    }
  }
  return out;
}

// Pads the event with x to exactly size bytes. A size below the unpadded length returns the longer
// text as it is.
std::string sample_event(uint64_t n, size_t size) {
  std::string e =
      fmt::format(R"({{"ts":{},"kind":"exec","path":"/usr/bin/tool{}","pad":")", 1700000000 + n, n);
  const std::string tail = R"("})";
  if (e.size() + tail.size() < size) e.append(size - e.size() - tail.size(), 'x');
  return e + tail;
}

// With a budget of 10, a 16-byte write passes on at most 10 bytes, and once the budget is spent
// the next call fails with write_errno. Bytes are charged by what was really written.
Result<size_t> FaultFs::write(int fd, std::span<const std::byte> buf) {
  if (write_budget) {
    if (*write_budget == 0) return std::unexpected(Error::os(write_errno));
    if (buf.size() > *write_budget) buf = buf.first(*write_budget);
    auto n = ForwardingFs::write(fd, buf);
    if (n) *write_budget -= *n;
    return n;
  }
  return ForwardingFs::write(fd, buf);
}

Result<void> FaultFs::fdatasync(int fd) {
  // Counted before the failure check, so refused calls are included.
  ++fdatasync_calls;
  if (fail_fdatasync) return std::unexpected(Error::os(EIO));
  return ForwardingFs::fdatasync(fd);
}

Result<void> FaultFs::fsync(int fd) {
  struct stat st {};
  // Files and directories are synced through the same call, so the descriptor's type tells them
  // apart.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++dir_fsyncs;
  return ForwardingFs::fsync(fd);
}

Result<void> FaultFs::ftruncate(int fd, off_t length) {
  if (fail_ftruncate) return std::unexpected(Error::os(EIO));
  return ForwardingFs::ftruncate(fd, length);
}

Result<void> FaultFs::sys_rename(const std::string& from, const std::string& to) {
  // Fails before the real rename, leaving both names as they were.
  if (fail_rename) return std::unexpected(Error::os(EXDEV));
  return ForwardingFs::sys_rename(from, to);
}

}  // namespace tervak::eventlog::testing
