#include "eventlog/line_reader.h"

#include <cstring>

namespace tervak::eventlog {

namespace {
// Large reads keep the number of system calls per megabyte low; the buffer always has room for
// one whole line of the longest allowed length besides a read's worth.
constexpr size_t kChunk = 128 * 1024;
}  // namespace

LineReader::LineReader(platform::Fs& fs, int fd, size_t max_line)
    : fs_(fs),
      fd_(fd),
      max_line_(max_line),
      capacity_(max_line + 1 + kChunk),
      buf_(new char[capacity_]) {}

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
    auto n = fs_.read(fd_, std::as_writable_bytes(std::span(buf_.get() + end_, capacity_ - end_)));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

}  // namespace tervak::eventlog
