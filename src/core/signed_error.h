// CoreError: the closed set of failures of signed-document verification. A value type that owns
// its texts; callers add context by converting it into the system's Error (`to_error`).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace tervak::core {

class CoreError {
 public:
  // In this order; the display texts are fixed.
  enum class Kind : uint8_t {
    kBadSignature,     // "signature verification failed"
    kUnknownKey,       // "no trust anchor for this key id"
    kUnsupportedAlgo,  // "unsupported signature algorithm {algo}"
    kMalformed,        // "malformed document: {message}"
    kSchemaMismatch,   // "schema mismatch: expected {expected}, got {got}"
    kOutOfScope,       // "signer not authorized: {message}"
  };

  static CoreError bad_signature() { return CoreError(Kind::kBadSignature); }
  static CoreError unknown_key() { return CoreError(Kind::kUnknownKey); }
  static CoreError unsupported_algo(uint8_t algo) {
    CoreError e(Kind::kUnsupportedAlgo);
    e.algo_ = algo;
    return e;
  }
  static CoreError malformed(std::string message) {
    CoreError e(Kind::kMalformed);
    e.message_ = std::move(message);
    return e;
  }
  static CoreError schema_mismatch(uint16_t expected, uint16_t got) {
    CoreError e(Kind::kSchemaMismatch);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static CoreError out_of_scope(std::string message) {
    CoreError e(Kind::kOutOfScope);
    e.message_ = std::move(message);
    return e;
  }

  Kind kind() const { return kind_; }
  uint8_t algo() const { return algo_; }                   // kUnsupportedAlgo
  const std::string& message() const { return message_; }  // kMalformed, kOutOfScope
  uint16_t expected() const { return expected_; }          // kSchemaMismatch
  uint16_t got() const { return got_; }                    // kSchemaMismatch

  // What logs, status text and command errors show: "malformed document: decode: ...".
  std::string display() const;
  // The variant's name with its fields: "BadSignature", "UnsupportedAlgo(2)",
  // "Malformed(\"decode: ...\")", "SchemaMismatch { expected: 1, got: 2 }".
  std::string debug() const;
  // The display text as the system's error (kind kInvalidInput: the document broke a rule).
  Error to_error() const { return Error(display(), ErrorKind::kInvalidInput); }

  bool operator==(const CoreError&) const = default;

 private:
  explicit CoreError(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint8_t algo_ = 0;
  uint16_t expected_ = 0;
  uint16_t got_ = 0;
  std::string message_;
};

}  // namespace tervak::core
