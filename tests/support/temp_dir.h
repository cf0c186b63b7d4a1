// A private temporary directory removed with everything in it when the object goes away.
#pragma once

#include <string>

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

}  // namespace tervak::testing
