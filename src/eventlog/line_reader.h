// Streams a file line by line through a fixed buffer, so a reader of the log holds at most one
// line of a bounded length in memory however large the file is, and a file with no line feed
// at all costs one bounded read, not a read to its end.
//
// Not thread-safe; one reader per open descriptor, which it does not own.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "platform/fs.h"

namespace tervak::eventlog {

class LineReader {
 public:
  enum class Status {
    kLine,          // a whole line, its line feed included
    kUnterminated,  // the file's last bytes, without a line feed
    kTooLong,       // more than `max_line` bytes before a line feed; the reader stops here
    kEnd,           // end of file
  };

  // `max_line` counts the line feed. The reader holds at most max_line + 1 bytes of one line.
  LineReader(platform::Fs& fs, int fd, size_t max_line);

  // The next line in `*line`, valid until the next call. Read errors are the OS error as is.
  Result<Status> next(std::string_view* line);

 private:
  platform::Fs& fs_;
  int fd_;
  size_t max_line_;
  size_t capacity_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;  // unread bytes are [begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  bool stopped_ = false;
};

}  // namespace tervak::eventlog
