// The PE publisher reader: the hand-written header walk and certificate table must stay in
// bounds for any bytes, and whatever OpenSSL decodes must be read without a crash or leak.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ident/pe_publisher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  auto blob = tervak::ident::pe_signature_blob(file);
  if (blob && (blob->data() < data || blob->data() + blob->size() > data + size)) {
    __builtin_trap();
  }
  (void)tervak::ident::pe_publisher_of_bytes(file);
  return 0;
}
