/*
 * Gives tests a scratch directory and small helpers to fill it, inspect it and split captured
 * text. The directory's lifetime is the object's: the constructor creates it under a unique name
 * and the destructor deletes the tree. Trouble in setup or inspection is mostly reported through
 * gtest, so these helpers belong inside a running test.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tervak::testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tervak-test-XXXXXX";
  // mkdtemp replaces the X's in place, so the buffer must be writable and holds the real name
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
    std::abort();
  }
  out << content;
  // Closing flushes the content first; chmod then sets the exact mode, whatever the umask or an
  // existing file's bits.
  out.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // On error the iterator equals end, so the loop is skipped and the check below reports it.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  EXPECT_FALSE(ec) << "cannot list " << dir << ": " << ec.message();
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> log_lines(const std::string& captured) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(captured)) {
    // For "12:00  WARN x" the first space is at 5 and the level at 7, giving "WARN x"; a line
    // without a space is kept whole.
    const size_t level = line.find_first_not_of(' ', line.find(' '));
    out.push_back(level == std::string::npos ? line : line.substr(level));
  }
  return out;
}

}  // namespace tervak::testing
