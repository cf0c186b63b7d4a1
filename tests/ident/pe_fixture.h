// PE files with an Authenticode-shaped certificate table, built by the tests themselves: a
// self-signed certificate with a chosen subject, a PKCS #7 SignedData over a few bytes, and the
// header walk that points at it. Header-only so the fuzz corpus can be made the same way.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tervak::testing {

// One attribute of a subject: its short name ("CN", "O"), ASN.1 string type (V_ASN1_*) and raw
// value bytes.
struct NameAttr {
  std::string field;
  int type;
  std::string value;
};

inline X509_NAME* make_name(const std::vector<NameAttr>& attrs) {
  X509_NAME* name = X509_NAME_new();
  for (const auto& a : attrs) {
    X509_NAME_add_entry_by_txt(name, a.field.c_str(), a.type,
                               reinterpret_cast<const unsigned char*>(a.value.data()),
                               static_cast<int>(a.value.size()), -1, 0);
  }
  return name;
}

inline EVP_PKEY* make_key() { return EVP_EC_gen("P-256"); }

inline X509* make_cert(EVP_PKEY* key, const std::vector<NameAttr>& subject,
                       const std::vector<NameAttr>& issuer, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* s = make_name(subject);
  X509_NAME* i = make_name(issuer);
  X509_set_subject_name(cert, s);
  X509_set_issuer_name(cert, i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

// The DER of a SignedData signed by a self-signed certificate whose subject (and issuer) is
// `subject`. When `decoy_first` is set, a certificate with the same serial but another issuer
// is placed before the signer's, so only a match on issuer and serial finds the right one.
inline std::string signed_data(const std::vector<NameAttr>& subject, bool decoy_first = false) {
  EVP_PKEY* key = make_key();
  X509* cert = make_cert(key, subject, subject, 42);
  BIO* data = BIO_new_mem_buf("program bytes", -1);
  PKCS7* p7 = PKCS7_sign(cert, key, nullptr, data, PKCS7_BINARY);
  X509* decoy = nullptr;
  if (decoy_first) {
    const std::vector<NameAttr> other = {{"CN", V_ASN1_UTF8STRING, "Decoy Issuer"}};
    decoy = make_cert(key, {{"CN", V_ASN1_UTF8STRING, "Decoy Subject"}}, other, 42);
    X509_up_ref(decoy);
    sk_X509_insert(p7->d.sign->cert, decoy, 0);
  }
  unsigned char* der = nullptr;
  const int len = i2d_PKCS7(p7, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  PKCS7_free(p7);
  BIO_free(data);
  X509_free(cert);
  X509_free(decoy);
  EVP_PKEY_free(key);
  return out;
}

struct CertEntry {
  uint16_t type;
  std::string content;
};

inline void put_le(std::string& b, size_t at, uint64_t v, int bytes) {
  if (b.size() < at + static_cast<size_t>(bytes)) b.resize(at + static_cast<size_t>(bytes));
  for (int k = 0; k < bytes; ++k) b[at + static_cast<size_t>(k)] = static_cast<char>(v >> (8 * k));
}

// A minimal PE (PE32+ unless `pe32`) whose certificate table holds `entries`, each aligned to
// 8 bytes. `table_size_delta` is added to the table size in the directory, to point past the
// end of the file or cut the table short.
inline std::string pe_file(const std::vector<CertEntry>& entries, bool pe32 = false,
                           int64_t table_size_delta = 0) {
  constexpr size_t kLfanew = 64;
  constexpr size_t kTable = 512;
  std::string b(kTable, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put_le(b, 60, kLfanew, 4);
  std::memcpy(b.data() + kLfanew, "PE\0\0", 4);
  put_le(b, kLfanew + 24, pe32 ? 0x10B : 0x20B, 2);
  const size_t count_at = kLfanew + (pe32 ? 116 : 132);
  put_le(b, count_at, 16, 4);
  for (const auto& e : entries) {
    const size_t at = b.size();
    put_le(b, at, 8 + e.content.size(), 4);
    put_le(b, at + 4, 0x0200, 2);
    put_le(b, at + 6, e.type, 2);
    b += e.content;
    b.resize((b.size() + 7) & ~size_t{7}, '\0');
  }
  const uint64_t size = entries.empty() ? 0 : b.size() - kTable + table_size_delta;
  put_le(b, count_at + 4 + 32, entries.empty() ? 0 : kTable, 4);
  put_le(b, count_at + 4 + 36, size, 4);
  return b;
}

}  // namespace tervak::testing
