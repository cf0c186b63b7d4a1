// A private temporary directory removed with everything in it when the object goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tervak::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for fixtures; they abort the test on failure.
void write_file(const std::string& path, const std::string& content, int mode = 0600);
std::string read_file(const std::string& path);

// Whether anything (a dangling link included) is at `path`.
bool exists(const std::string& path);
// The permission bits of what is at `path`, not following a final link; a failure is a test
// failure.
mode_t mode_of(const std::string& path);
// The names in a directory, sorted; a directory that cannot be listed is a test failure.
std::vector<std::string> names_in(const std::string& dir);
// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);
// The lines of a captured diagnostic log, each from its level on (the timestamp dropped).
std::vector<std::string> log_lines(const std::string& captured);

}  // namespace tervak::testing
