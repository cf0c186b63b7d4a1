#include "eventlog/line_reader.h"

#include <algorithm>
#include <cstring>

namespace tervak::eventlog {

namespace {
// One read's worth. Typical lines are far shorter, so the buffer starts at this size and grows
// only for a line that does not fit, up to room for the longest line the reader accepts plus
// one more read.
constexpr size_t kChunk = 64 * 1024;
}  // namespace

LineReader::LineReader(platform::Fs& fs, int fd, size_t max_line)
    : fs_(fs), fd_(fd), max_line_(max_line), capacity_(kChunk), buf_(new char[capacity_]) {}

Result<LineReader::Status> LineReader::next(std::string_view* line) {
  if (stopped_) return Status::kEnd;
  while (true) {
    const size_t avail = end_ - begin_;
    const size_t scan = avail < max_line_ + 1 ? avail : max_line_ + 1;
    const char* start = buf_.get() + begin_;
    if (const void* lf = std::memchr(start, '\n', scan)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
      if (len > max_line_) {
        stopped_ = true;
        return Status::kTooLong;
      }
      *line = std::string_view(start, len);
      begin_ += len;
      return Status::kLine;
    }
    if (avail > max_line_) {
      stopped_ = true;
      return Status::kTooLong;
    }
    if (eof_) {
      stopped_ = true;
      if (avail == 0) return Status::kEnd;
      *line = std::string_view(start, avail);
      begin_ = end_;
      return Status::kUnterminated;
    }
    // Move the partial line to the front and fill the rest of the buffer.
    if (begin_ != 0) {
      std::memmove(buf_.get(), start, avail);
      begin_ = 0;
      end_ = avail;
    }
    if (end_ == capacity_) {
      const size_t grown = std::min(capacity_ * 2, max_line_ + 1 + kChunk);
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      capacity_ = grown;
    }
    TERVAK_ASSIGN_OR_RETURN(
        auto n,
        fs_.read(fd_, std::as_writable_bytes(std::span(buf_.get() + end_, capacity_ - end_))));
    if (n == 0) eof_ = true;
    end_ += n;
  }
}

}  // namespace tervak::eventlog
