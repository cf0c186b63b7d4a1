// The values read from operators' and requesters' text: surface names and hexadecimal hashes,
// with the exact message of each refusal.
#include "cli/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tervak::cli {
namespace {

// Letter case is ignored, and the refusal quotes the lowered text: "Both" is reported as 'both'.
// Blanks are not trimmed, so " exec" is refused and quoted with its space, and empty text is
// refused like an unknown name.
TEST(ParseSurface, NamesExecAndWriteOnly) {
  struct Case {
    const char* text;
    std::optional<core::Surface> want;
    const char* error;
  } cases[] = {
      {"exec", core::Surface::kExec, ""},
      {"EXEC", core::Surface::kExec, ""},
      {"WRITE", core::Surface::kWrite, ""},
      {"wRiTe", core::Surface::kWrite, ""},
      {"both", std::nullopt, "unknown surface 'both' (expected exec|write)"},
      {"Both", std::nullopt, "unknown surface 'both' (expected exec|write)"},
      {"", std::nullopt, "unknown surface '' (expected exec|write)"},
      {" exec", std::nullopt, "unknown surface ' exec' (expected exec|write)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_surface(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // report() gives the form meant for a terminal: the message after "Error: " and closed by a
      // newline.
      EXPECT_EQ(got.error().report(), std::string("Error: ") + c.error + "\n");
    }
  }
}

// The hex check comes before the length check. 63 digits cannot pair up into bytes, so they fail
// as hex, while 62 digits decode to 31 bytes and fail on length. Empty text is valid hex for zero
// bytes, so it too gets the length message.
TEST(DecodeHash, Messages) {
  struct Case {
    std::string text;
    bool ok;
    const char* message;
  } cases[] = {
      {std::string(64, 'a'), true, ""},
      {std::string(64, 'F'), true, ""},
      {std::string(63, 'a'), false, "hash must be hex"},
      {std::string(62, 'a'), false, "hash must be 32 bytes (64 hex chars)"},
      {std::string(66, 'a'), false, "hash must be 32 bytes (64 hex chars)"},
      {std::string(63, 'a') + "g", false, "hash must be hex"},
      {"", false, "hash must be 32 bytes (64 hex chars)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_hash(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().message(), c.message);
      if (std::string_view(c.message) == "hash must be hex") {
        EXPECT_EQ(got.error().chain().size(), 2u) << "the decoder's message is the cause";
      }
    }
  }
}

}  // namespace
}  // namespace tervak::cli
