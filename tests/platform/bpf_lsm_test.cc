// What the agent and tervak-ctl say about native code, from the kernel's answers: the module
// list (present with bpf, present without it, absent), whether the build has the hook, and what
// loading it gave.
#include "platform/bpf_lsm.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tervak::platform {
namespace {

// The name must match a whole comma-separated entry: "capability,bpfilter" holds the letters bpf
// yet is inactive, while "bpf\n" is active despite its newline.
TEST(BpfLsm, StateOfTheModuleList) {
  struct Case {
    // An absent list is not an empty one: nullopt gives kUnknown, "" gives kInactive.
    std::optional<std::string> list;
    BpfLsm want;
  } cases[] = {
      {"lockdown,capability,landlock,bpf", BpfLsm::kActive},
      {"bpf\n", BpfLsm::kActive},
      {"capability,landlock,lockdown,yama,apparmor", BpfLsm::kInactive},
      {"capability,bpfilter", BpfLsm::kInactive},
      {"", BpfLsm::kInactive},
      {std::nullopt, BpfLsm::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.value_or("<absent>"));
    EXPECT_EQ(bpf_lsm_state(c.list), c.want);
  }
}

// The kernel takes lsm= as the whole list, so a value naming bpf alone would switch the other
// modules off.
TEST(BpfLsm, TheBootParameterKeepsEveryModule) {
  EXPECT_EQ(bpf_lsm_boot_parameter("capability,landlock,lockdown,yama,apparmor"),
            "lsm=capability,landlock,lockdown,yama,apparmor,bpf");
  // A list that already has bpf gains no second entry.
  EXPECT_EQ(bpf_lsm_boot_parameter("capability,bpf"), "lsm=capability,bpf");
  // With no list to extend, a fixed set ending in bpf stands in.
  EXPECT_EQ(bpf_lsm_boot_parameter(std::nullopt),
            "lsm=landlock,lockdown,yama,loadpin,safesetid,integrity,apparmor,bpf");
}

// When loading failed, the list picks the words: without bpf in it they give the boot parameter,
// with bpf they quote the load error.
TEST(BpfLsm, WordsForWhatWasFound) {
  struct Case {
    const char* name;
    NativeCodeFindings found;
    // True takes an attempt that left no error; the list does not matter, as the row without
    // securityfs shows.
    bool judged;
    std::string starts;
  } cases[] = {
      {"loaded",
       {.lsm_list = "capability,bpf", .tried = true},
       true,
       "judged by the kernel hook ("},
      {"loaded, securityfs absent", {.tried = true}, true, "judged by the kernel hook ("},
      {"Debian 12's default list",
       {.lsm_list = "capability,landlock,lockdown,yama,apparmor",
        .tried = true,
        .load_error = "Invalid argument (os error 22)"},
       false,
       "not judged: the BPF LSM is not active (boot with "
       "lsm=capability,landlock,lockdown,yama,apparmor,bpf)"},
      {"listed but refused",
       {.lsm_list = "bpf", .tried = true, .load_error = "Operation not permitted (os error 1)"},
       false,
       "not judged: the kernel refused the hook (Operation not permitted"},
      {"no hook in this build",
       {.lsm_list = "bpf", .built = false},
       false,
       "not judged: this build has no kernel hook"},
      {"tervak-ctl, listed",
       {.lsm_list = "bpf"},
       false,
       "judged by the kernel hook while the agent enforces"},
      {"tervak-ctl, securityfs absent", {}, false, "unknown: /sys/kernel/security/lsm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(native_code_judged(c.found), c.judged);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(native_code_words(c.found).rfind(c.starts, 0), 0u) << native_code_words(c.found);
  }
}

}  // namespace
}  // namespace tervak::platform
