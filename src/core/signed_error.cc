/*
 * Turns a CoreError into text in two forms, each by a switch on the kind that reads just the
 * fields that kind's factory sets. The display form inserts the message as it stands and is what
 * to_error() carries into the system's Error. The debug form passes the message through quoted().
 */
#include "core/signed_error.h"

#include <fmt/format.h>

#include "core/text_escape.h"

namespace tervak::core {

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::kBadSignature:
      return "signature verification failed";
    case Kind::kUnknownKey:
      return "no trust anchor for this key id";
    case Kind::kUnsupportedAlgo:
      // fmt prints a uint8_t as a number, not a character, so algo_ 2 ends the text with "2".
      return fmt::format("unsupported signature algorithm {}", algo_);
    case Kind::kMalformed:
      return fmt::format("malformed document: {}", message_);
    case Kind::kSchemaMismatch:
      return fmt::format("schema mismatch: expected {}, got {}", expected_, got_);
    case Kind::kOutOfScope:
      return fmt::format("signer not authorized: {}", message_);
  }
  // Reached only if kind_ holds a value that is none of the enumerators.
  return "signed document error";
}

std::string CoreError::debug() const {
  switch (kind_) {
    case Kind::kBadSignature:
      return "BadSignature";
    case Kind::kUnknownKey:
      return "UnknownKey";
    case Kind::kUnsupportedAlgo:
      return fmt::format("UnsupportedAlgo({})", algo_);
    case Kind::kMalformed:
      return fmt::format("Malformed({})", quoted(message_));
    case Kind::kSchemaMismatch:
      return fmt::format("SchemaMismatch {{ expected: {}, got: {} }}", expected_, got_);
    case Kind::kOutOfScope:
      return fmt::format("OutOfScope({})", quoted(message_));
  }
  return "CoreError";
}

}  // namespace tervak::core
