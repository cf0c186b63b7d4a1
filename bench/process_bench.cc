// What naming who ran an exec costs its record: reading the process's ids, login user and
// parent from /proc (platform/process_info.h), as the decision does for every judged exec, and
// the bytes the record's process members add, next to what every judged exec already pays in the
// same run: one durable append of its record (write + fdatasync of a line of a record's size).
//
// Usage: process_bench [dir] [reads]   (default 20000 reads; dir as for every benchmark)
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process_info.h"
#include "records/serialize.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

tervak::records::EnforcementEvent typical_event() {
  tervak::records::EnforcementEvent e;
  e.ts = 1767225600;
  e.subject.path = "/home/alice/bin/tool";
  e.subject.sha256_hex = std::string(64, 'a');
  e.subject.publisher = "";
  e.decision = tervak::core::Decision::kDeny;
  e.enforced = true;
  e.reason = tervak::core::Reason::kDefaultDeny;
  e.mode = tervak::core::Mode::kEnforce;
  e.policy_version = 12;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tervak::bench::work_dir(argc, argv, "process_bench");
  const int reads = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 20000));
  tervak::platform::ProcessReader& reader = tervak::platform::real_process_reader();
  // This process, as a held exec's would be read: its parent is the shell that started it.
  const pid_t pid = ::getpid();
  if (!reader.read(pid)) tervak::bench::die("cannot read this process");
  const auto start = Clock::now();
  for (int i = 0; i < reads; ++i) {
    if (!reader.read(pid)) tervak::bench::die("a read failed");
  }
  const double read_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / reads;

  tervak::records::EnforcementEvent e = typical_event();
  const std::string without = tervak::records::to_compact_json(e);
  const auto info = reader.read(pid);
  e.process =
      tervak::records::ProcessRef{pid, info->uid, info->login_uid, info->ppid, info->parent_exe};
  const std::string with = tervak::records::to_compact_json(e);
  const int appends = 200;
  const double floor_per_s = tervak::bench::append_floor(root + "/floor.log", with, appends);
  std::filesystem::remove_all(root);
  const double append_us = 1e6 / floor_per_s;
  fmt::print("who ran it (pidfd and /proc):  {:8.1f} us a judged exec\n", read_us);
  fmt::print("one durable append (floor):     {:8.1f} us a record ({:.3f}x of it)\n", append_us,
             read_us / append_us);
  fmt::print("process members of the record: {:8} bytes added to {} ({:.0f}%)\n",
             with.size() - without.size(), without.size(),
             100.0 * static_cast<double>(with.size() - without.size()) /
                 static_cast<double>(without.size()));
  return 0;
}
