// The PE publisher: the signer's name from the Authenticode signature embedded in a PE file.
// The header walk and the certificate table are read by hand under bounds checks; the signature
// (PKCS #7 SignedData) and the certificates inside it are decoded by OpenSSL. The signature is
// not verified, so the name is never a verified signer.
//
// Every failure (too large, malformed, unsigned, undecodable) is simply no publisher. Pure apart
// from the file read; safe from any thread.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/fs.h"

namespace tervak::ident {

// Files larger than this are not read for a publisher.
inline constexpr uint64_t kPeMaxFileBytes = 64ull * 1024 * 1024;
// The largest PKCS #7 blob taken from a certificate entry.
inline constexpr uint64_t kPeMaxSignatureBytes = 8ull * 1024 * 1024;

// Where the certificate table's chosen entry lies: the content (after its 8-byte header) of the
// first WIN_CERTIFICATE of type 2 (PKCS #7 signed data). None for any bounds violation.
std::optional<std::span<const uint8_t>> pe_signature_blob(std::span<const uint8_t> file);

// The publisher of a whole PE file held in memory.
std::optional<std::string> pe_publisher_of_bytes(std::span<const uint8_t> file);

// Reads the regular file at `path` (opened without following a final link and without
// blocking), or the open descriptor `fd` from offset 0, up to the size cap, and extracts.
std::optional<std::string> pe_publisher(const std::string& path,
                                        platform::Fs& fs = platform::real_fs());
std::optional<std::string> pe_publisher_of_fd(int fd, platform::Fs& fs = platform::real_fs());

// The first commonName of `name` (RDNs in order, attributes in order) that atv_string reads,
// else its first readable organizationName, else none.
std::optional<std::string> subject_cn_or_o(const X509_NAME* name);

// The text of one attribute value by its string type: UTF8String when valid UTF-8;
// PrintableString when every byte is in its set; TeletexString and IA5String when every byte is
// ASCII. Any other type (BMPString, NumericString, ...) gives none.
std::optional<std::string> atv_string(const X509_NAME_ENTRY* attribute);

}  // namespace tervak::ident
