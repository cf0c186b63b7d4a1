/*
 * Finds the signer's name in stages, each giving none as soon as its input does not fit. A path is
 * opened, its descriptor is read into memory under a size cap, and the header walk picks one PKCS
 * #7 blob as a view into that buffer. The blob's first signer points to its certificate by issuer
 * and serial number, and that certificate's subject yields the text. The buffer must outlive the
 * view; the returned name is a copy.
 */
#include "ident/pe_publisher.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "core/utf8.h"

namespace tervak::ident {

namespace {

// A bounds-checked little-endian reader over the file. Offsets are 64-bit, so no sum of a
// 32-bit field and an offset can wrap.
struct Le {
  std::span<const uint8_t> b;
  // The order matters: once off <= size holds, size - off cannot wrap, so a huge `len` is refused
  // rather than overflowing a sum.
  bool has(uint64_t off, uint64_t len) const { return off <= b.size() && len <= b.size() - off; }
  std::optional<uint32_t> u32(uint64_t off) const {
    if (!has(off, 4)) return std::nullopt;
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a
    // plain int would reach the sign bit.
    return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 |
           uint32_t{b[off + 3]} << 24;
  }
  std::optional<uint16_t> u16(uint64_t off) const {
    if (!has(off, 2)) return std::nullopt;
    return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
  }
};

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kCertTypePkcsSignedData = 2;
constexpr uint32_t kCertHeaderBytes = 8;
constexpr uint32_t kSecurityDirectory = 4;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// Stricter than X509_NAME_cmp, which folds case and spaces: types and bytes must be equal, so the
// same text as PrintableString in one name and UTF8String in the other does not match.
bool same_issuer(const X509_NAME* a, const X509_NAME* b) {
  const int n = X509_NAME_entry_count(a);
  if (n != X509_NAME_entry_count(b)) return false;
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* ea = X509_NAME_get_entry(a, i);
    const X509_NAME_ENTRY* eb = X509_NAME_get_entry(b, i);
    // Entries carry the index of their RDN: equal indices at every position means the same
    // number of RDNs with the same number of attributes each.
    if (X509_NAME_ENTRY_set(ea) != X509_NAME_ENTRY_set(eb)) return false;
    if (OBJ_cmp(X509_NAME_ENTRY_get_object(ea), X509_NAME_ENTRY_get_object(eb)) != 0) return false;
    const ASN1_STRING* va = X509_NAME_ENTRY_get_data(ea);
    const ASN1_STRING* vb = X509_NAME_ENTRY_get_data(eb);
    if (ASN1_STRING_type(va) != ASN1_STRING_type(vb)) return false;
    const int len = ASN1_STRING_length(va);
    if (len != ASN1_STRING_length(vb)) return false;
    if (len > 0 && std::memcmp(ASN1_STRING_get0_data(va), ASN1_STRING_get0_data(vb),
                               static_cast<size_t>(len)) != 0) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> publisher_of_signature(std::span<const uint8_t> blob) {
  const unsigned char* p = blob.data();
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size())));
  // `d` is a union, so the type must be known to be signed data before `d.sign` is read.
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return std::nullopt;
  const PKCS7_SIGNED* sd = p7->d.sign;
  if (sd->signer_info == nullptr || sk_PKCS7_SIGNER_INFO_num(sd->signer_info) < 1) {
    return std::nullopt;
  }
  const PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
  if (si == nullptr || si->issuer_and_serial == nullptr) return std::nullopt;
  const X509_NAME* issuer = si->issuer_and_serial->issuer;
  const ASN1_INTEGER* serial = si->issuer_and_serial->serial;
  if (issuer == nullptr || serial == nullptr || sd->cert == nullptr) return std::nullopt;
  for (int i = 0; i < sk_X509_num(sd->cert); ++i) {
    const X509* cert = sk_X509_value(sd->cert, i);
    if (cert == nullptr) continue;
    // Serial numbers are unique only within one issuer, so the issuer must match as well.
    if (ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), serial) != 0) continue;
    if (!same_issuer(X509_get_issuer_name(cert), issuer)) continue;
    // The subject belongs to `p7`, so its text is copied out before `p7` is freed on return. A
    // matching certificate without a readable name ends the search with none.
    return subject_cn_or_o(X509_get_subject_name(cert));
  }
  return std::nullopt;
}

bool printable_char(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::span<const uint8_t>> pe_signature_blob(std::span<const uint8_t> file) {
  const Le le{file};
  if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
  const uint64_t pe = *le.u32(60);
  if (!le.has(pe, 4) || std::memcmp(file.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;
  // The optional header follows the 4-byte signature and the 20-byte file header, hence 24. Its
  // directory count lies 92 bytes in for PE32 (24 + 92 = 116) and 108 bytes in for PE32+ (24 + 108
  // = 132).
  const auto magic = le.u16(pe + 24);
  if (!magic) return std::nullopt;
  uint64_t count_at;
  if (*magic == kPe32PlusMagic) {
    count_at = pe + 132;
  } else if (*magic == kPe32Magic) {
    count_at = pe + 116;
  } else {
    return std::nullopt;
  }
  const auto count = le.u32(count_at);
  if (!count || *count <= kSecurityDirectory) return std::nullopt;
  const uint64_t dirs = count_at + 4;
  // Directory entries are 8 bytes each. In a PE32+ file with `pe` = 128 the count is at 260, the
  // directories start at 264 and this entry is at 296. Unlike the other directories, it holds a
  // file offset, not a memory address, so it indexes `file` directly.
  const auto table_off = le.u32(dirs + 8 * kSecurityDirectory);
  const auto table_size = le.u32(dirs + 8 * kSecurityDirectory + 4);
  if (!table_off || !table_size || *table_size == 0) return std::nullopt;
  const uint64_t end = std::min<uint64_t>(uint64_t{*table_off} + *table_size, file.size());
  uint64_t pos = *table_off;
  // Each step moves forward by at least one header, so the walk ends.
  while (pos <= end && end - pos >= kCertHeaderBytes) {
    // The loop condition leaves at least 8 bytes before `end`, which is within the file, so both
    // reads have a value.
    const uint32_t length = *le.u32(pos);
    const uint16_t type = *le.u16(pos + 6);
    if (length < kCertHeaderBytes || length > end - pos) return std::nullopt;
    if (type == kCertTypePkcsSignedData) {
      if (length - kCertHeaderBytes > kPeMaxSignatureBytes) return std::nullopt;
      return file.subspan(pos + kCertHeaderBytes, length - kCertHeaderBytes);
    }
    // Entries start on 8-byte boundaries: at 1024 with length 13 the next is at 1040. Rounding may
    // carry `pos` past `end`, so the loop tests pos <= end before it subtracts.
    pos = (pos + length + 7) & ~uint64_t{7};
  }
  return std::nullopt;
}

std::optional<std::string> pe_publisher_of_bytes(std::span<const uint8_t> file) {
  const auto blob = pe_signature_blob(file);
  if (!blob) return std::nullopt;
  return publisher_of_signature(*blob);
}

std::optional<std::string> pe_publisher_of_fd(int fd, platform::Fs& fs) {
  const auto st = fs.fstat(fd);
  if (!st || !S_ISREG(st->st_mode) || st->st_size < 0 ||
      static_cast<uint64_t>(st->st_size) > kPeMaxFileBytes) {
    return std::nullopt;
  }
  // Read to the end but never past the cap: the file may grow after its size was taken.
  std::vector<uint8_t> bytes(static_cast<size_t>(st->st_size) + 1);
  // The buffer has one byte more than the stated size, so a 1000-byte file is followed by a read
  // into the spare byte that returns 0 and ends the loop without growing the buffer.
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      // The buffer grows to the cap plus one byte at most, so filling it at that size proves the
      // file is too large.
      if (bytes.size() > kPeMaxFileBytes) return std::nullopt;
      bytes.resize(std::min<size_t>(bytes.size() * 2, kPeMaxFileBytes + 1));
    }
    // This span is never empty, since a full buffer was grown above; a zero-length read would
    // return 0 and pass for the end of the file.
    auto buf = std::as_writable_bytes(std::span(bytes)).subspan(have);
    const auto n = fs.pread(fd, buf, static_cast<off_t>(have));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  if (have > kPeMaxFileBytes) return std::nullopt;
  // Drops the unread tail, so that the bounds checks work on the real length and not on zero
  // padding.
  bytes.resize(have);
  return pe_publisher_of_bytes(bytes);
}

std::optional<std::string> pe_publisher(const std::string& path, platform::Fs& fs) {
  // O_NONBLOCK matters for a FIFO, whose open would otherwise wait for a writer before the
  // regular-file test on the descriptor could refuse it.
  const auto fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return std::nullopt;
  platform::UniqueFd owned(fs, *fd);
  return pe_publisher_of_fd(owned.get(), fs);
}

std::optional<std::string> subject_cn_or_o(const X509_NAME* name) {
  if (name == nullptr) return std::nullopt;
  std::optional<std::string> organization;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    if (nid == NID_commonName) {
      // An unreadable commonName does not end the search, as a later one may be readable. A
      // readable one wins even over an organizationName met earlier.
      if (auto text = atv_string(e)) return text;
    } else if (nid == NID_organizationName && !organization) {
      organization = atv_string(e);
    }
  }
  return organization;
}

std::optional<std::string> atv_string(const X509_NAME_ENTRY* attribute) {
  if (attribute == nullptr) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(attribute);
  if (value == nullptr) return std::nullopt;
  const int len = ASN1_STRING_length(value);
  const auto* data = ASN1_STRING_get0_data(value);
  // Built from the stored length, so a NUL byte inside the value does not cut the text short.
  const std::string text(reinterpret_cast<const char*>(data),
                         len > 0 ? static_cast<size_t>(len) : 0);
  const auto all = [&](auto pred) {
    for (const char c : text) {
      if (!pred(static_cast<uint8_t>(c))) return false;
    }
    return true;
  };
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
      if (core::valid_utf8(text)) return text;
      return std::nullopt;
    case V_ASN1_PRINTABLESTRING:
      // Characters outside the set, such as '&', '@' or '_', make the whole value unreadable;
      // nothing is dropped or replaced.
      if (all(printable_char)) return text;
      return std::nullopt;
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
      if (all([](uint8_t c) { return c < 0x80; })) return text;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace tervak::ident
