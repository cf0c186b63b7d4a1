#include "backend/replay_backend.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "connector/regular_file.h"
#include "core/utf8.h"
#include "platform/diag.h"

namespace tervak::backend {

namespace {

// Splits a descriptor's bytes into lines through one fixed buffer, holding at most
// kMaxReplayLineBytes + 1 bytes of any line.
class LineReader {
 public:
  LineReader(platform::Fs& fs, int fd) : fs_(fs), fd_(fd), buf_(kReplayBufferBytes) {}

  enum class Got { kLine, kOversized, kEnd };

  // The next line into `line` (without its line feed). kOversized when the line with its line
  // feed is longer than the bound; its remainder has then been consumed.
  Result<Got> next(std::string& line) {
    line.clear();
    bool any = false;
    while (true) {
      if (pos_ == len_) {
        TERVAK_ASSIGN_OR_RETURN(auto n, fill());
        if (n == 0) return any ? Got::kLine : Got::kEnd;
      }
      any = true;
      const char* start = buf_.data() + pos_;
      const size_t avail = len_ - pos_;
      const void* lf = std::memchr(start, '\n', avail);
      const size_t take = lf ? static_cast<const char*>(lf) - start : avail;
      // The bound counts the line feed: content of at most kMaxReplayLineBytes - 1 bytes is
      // usable when a line feed follows, kMaxReplayLineBytes when the file ends there.
      if (line.size() + take > kMaxReplayLineBytes) {
        pos_ += lf ? take + 1 : avail;
        if (lf) return Got::kOversized;
        TERVAK_TRY(skip_rest());
        return Got::kOversized;
      }
      line.append(start, take);
      if (lf) {
        pos_ += take + 1;
        if (line.size() == kMaxReplayLineBytes) return Got::kOversized;
        return Got::kLine;
      }
      pos_ += take;
    }
  }

 private:
  Result<size_t> fill() {
    while (true) {
      auto n = fs_.read(fd_, std::as_writable_bytes(std::span(buf_)));
      if (!n && n.error().os_errno() == EINTR) continue;
      if (!n) return fail(std::move(n.error()));
      pos_ = 0;
      len_ = *n;
      return *n;
    }
  }

  // Discards bytes up to and including the next line feed, or to the end of the file.
  Result<void> skip_rest() {
    while (true) {
      if (pos_ == len_) {
        TERVAK_ASSIGN_OR_RETURN(auto n, fill());
        if (n == 0) return {};
      }
      const void* lf = std::memchr(buf_.data() + pos_, '\n', len_ - pos_);
      if (lf) {
        pos_ = static_cast<const char*>(lf) - buf_.data() + 1;
        return {};
      }
      pos_ = len_;
    }
  }

  platform::Fs& fs_;
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

Result<void> ReplayBackend::observe(const Pipeline& pipeline) {
  TERVAK_ASSIGN_OR_RETURN(auto opened, connector::open_regular(*fs_, path_));
  if (!opened) return fail(ErrorKind::kNotFound, "replay file {} not found", path_);
  const platform::UniqueFd fd = std::move(*opened);

  LineReader reader(*fs_, fd.get());
  std::string line;
  line.reserve(kMaxReplayLineBytes + 1);
  for (uint64_t number = 1;; ++number) {
    TERVAK_ASSIGN_OR_RETURN(const LineReader::Got got, reader.next(line),
                            fmt::format("read replay record {}", number));
    if (got == LineReader::Got::kEnd) return {};
    if (got == LineReader::Got::kOversized) {
      diag::warn(kReplayLogTarget, "skipping oversized replay line", {{"line", number}});
      continue;
    }
    if (!core::valid_utf8(line)) {
      diag::warn(kReplayLogTarget, "skipping non-UTF-8 replay line", {{"line", number}});
      continue;
    }
    auto parsed = parse_replay_line(line);
    if (!parsed) {
      diag::warn(kReplayLogTarget, "skipping malformed replay line",
                 {{"line", number}, {"error", parsed.error().one_line()}});
      continue;
    }
    if (!*parsed) continue;
    if (pipeline(**parsed) == Flow::kStop) return {};
  }
}

}  // namespace tervak::backend
