/*
 * Issues X.509 certificates with OpenSSL: a self-signed CA, and server or client certificates
 * signed by a CA that the caller passes in as PEM text. The public functions at the end fill a
 * Template and hand it to create, which builds, signs and PEM-encodes the result. The two leaf
 * generators first go through loadSigner, which parses the CA pair and makes a new RSA key.
 * Failures travel back as Result or Status values, with their text usually taken from OpenSSL's
 * error queue. The queue is shared by successive calls on a thread, so the helpers clear it once
 * they have read it or chosen to ignore it.
 */
#include "certutil/certutil.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "common/unicode.h"

namespace quarn::certutil {
namespace {

// Takes the OpenSSL free function as a template argument, so the deleter holds no state and each
// alias below frees with its matching function on every return path.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Used by create when the caller passes a zero or negative validity.
constexpr auto kDefaultValidity = std::chrono::hours(24 * 365);

// The library's own message for the failure on top of its error queue.
Error sslError(std::string_view what) {
  // Reads the most recent error, then empties the queue so that an old entry cannot be reported
  // for a later failure. The text in what is used only when the queue held nothing.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

// The body of the first PEM block, whatever its label.
std::optional<std::string> firstPEMBlock(std::string_view pem) {
  // The BIO reads straight from the caller's buffer without copying it, so pem has to stay alive
  // until the read is done.
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  bool ok = in && PEM_read_bio(in.get(), &name, &header, &data, &len) == 1;
  std::optional<std::string> body;
  if (ok) body.emplace(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  // Runs on success and failure alike. The pointers start as null, which OPENSSL_free accepts, so
  // a failed read needs no separate branch.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // A failed PEM read leaves entries in the queue. Callers report their own fixed message for that
  // case, so the entries are dropped here.
  ERR_clear_error();
  return body;
}

Result<PKey> newKey() {
  PKey key(EVP_RSA_gen(2048));
  if (!key) return Fail(sslError("generate RSA key"));
  return key;
}

Result<Cert> parseCACert(std::string_view pem) {
  auto body = firstPEMBlock(pem);
  if (!body) return Fail("failed to parse CA certificate PEM");
  // d2i_X509 advances the pointer it is given, so it gets a separate variable and body stays
  // untouched.
  auto* p = reinterpret_cast<const unsigned char*>(body->data());
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(body->size())));
  if (!cert) return Fail(sslError("parse CA certificate"));
  return cert;
}

// PKCS#8 only: a PKCS#1 body is refused with the library's parse error.
Result<PKey> parseCAPrivateKey(std::string_view pem) {
  auto body = firstPEMBlock(pem);
  if (!body) return Fail("failed to decode CA key PEM");
  auto* p = reinterpret_cast<const unsigned char*>(body->data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(body->size())));
  // Wipes the decoded private key before info is tested, so the bytes are cleared whether or not
  // parsing worked. The parsed structure has its own copy and does not depend on body.
  OPENSSL_cleanse(body->data(), body->size());
  if (!info) return Fail(sslError("parse CA key"));
  PKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return Fail(sslError("parse CA key"));
  return key;
}

// 16 bytes in IPv6 form (IPv4 mapped) and the length to encode: 4 for IPv4 and mapped forms.
struct IP {
  std::array<unsigned char, 16> v6{};
  bool v4 = false;
  bool operator==(const IP& o) const { return v6 == o.v6; }
};

std::optional<IP> parseIP(const std::string& s) {
  IP ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.v6[10] = ip.v6[11] = 0xff;
    std::copy(v4, v4 + 4, ip.v6.begin() + 12);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.v6.data()) != 1) return std::nullopt;
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::equal(mapped, mapped + 12, ip.v6.begin());
  return ip;
}

// What differs between the kinds of certificate; create reads it and supplies the rest. The two
// usage fields are bare pointers, so their text must outlive the Template, as string literals do.
// A null extKeyUsage leaves that extension out.
struct Template {
  std::string commonName{};
  const char* keyUsage = "";  // openssl's names, comma separated
  const char* extKeyUsage = nullptr;
  bool isCA = false;
  std::vector<std::string> dns{};
  std::vector<IP> ips{};
};

// Builds the extension from OpenSSL's configuration syntax, where a leading "critical," in value
// marks it critical. X509_add_ext stores a copy, so ext is freed here whether or not adding it
// worked.
Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return Fail(sslError("certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(sslError("certificate extension"));
  return {};
}

Status addSubjectAltNames(X509* cert, const Template& t) {
  // With no names the extension is omitted altogether, as happens for the CA and client
  // certificates.
  if (t.dns.empty() && t.ips.empty()) return {};
  Names names(GENERAL_NAMES_new());
  if (!names) return Fail(sslError("subject alternative names"));
  auto push = [&](int type, const unsigned char* data, int len) {
    ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    // Until set0_value joins them, value and gn are separate objects and both must be freed on
    // failure; either may be null.
    if (!value || !gn || ASN1_STRING_set(value, data, len) != 1) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(gn);
      return false;
    }
    // From here gn owns value, so freeing gn releases both. Once the push succeeds, names owns gn.
    GENERAL_NAME_set0_value(gn, type, value);
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  for (const auto& d : t.dns)
    if (!push(GEN_DNS, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size())))
      return Fail(sslError("subject alternative names"));
  for (const auto& ip : t.ips) {
    // An IPv4 address is encoded as the last 4 of the 16 stored bytes, and any other address as
    // all 16.
    const unsigned char* data = ip.v4 ? ip.v6.data() + 12 : ip.v6.data();
    if (!push(GEN_IPADD, data, ip.v4 ? 4 : 16)) return Fail(sslError("subject alternative names"));
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return Fail(sslError("subject alternative names"));
  return {};
}

Status randomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_new());
  // uniformly below 2^128: no top or bottom bit forced
  if (!bn || BN_rand(bn.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
    return Fail(sslError("serial number"));
  return {};
}

// Runs one of the two writers below against a memory BIO. An empty result means failure, and only
// then is *err set.
std::string pemOf(int (*write)(BIO*, const void*), const void* obj, Error* err) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || write(out.get(), obj) != 1) {
    *err = sslError("encode PEM");
    return {};
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  std::string pem(data, static_cast<size_t>(len));
  // data points into the BIO's own buffer, which may hold a private key, so it is wiped after the
  // copy and before the BIO is freed.
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return pem;
}

int writeCert(BIO* b, const void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(const_cast<void*>(c))); }
// PEM_write_bio_PrivateKey writes unencrypted PKCS#8 ("PRIVATE KEY").
int writeKey(BIO* b, const void* k) {
  return PEM_write_bio_PrivateKey(b, static_cast<const EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
}

// issuer/issuerKey none: self-signed with key.
Result<KeyPair> create(const Template& t, const PKey& key, X509* issuer, EVP_PKEY* issuerKey,
                       std::chrono::nanoseconds validity) {
  if (validity <= std::chrono::nanoseconds::zero()) validity = kDefaultValidity;
  Cert cert(X509_new());
  // X.509 versions are encoded from zero, so 2 means version 3, the one that permits extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Fail(sslError("new certificate"));
  if (auto st = randomSerial(cert.get()); !st) return Fail(st.error());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(t.commonName.c_str()), -1, -1, 0) != 1)
    return Fail(sslError("subject"));
  // The subject must be filled in before this point, because a self-signed certificate copies it
  // as its issuer.
  if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1)
    return Fail(sslError("issuer"));
  time_t now = std::time(nullptr);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(validity).count();
  // The span is split into days and leftover seconds, and fractions of a second are dropped. For
  // 36 hours, 129600 seconds become 1 day and 43200 seconds. Both ends are computed from the same
  // now.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, static_cast<int>(seconds / 86400),
                     static_cast<long>(seconds % 86400)))
    return Fail(sslError("validity"));
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Fail(sslError("public key"));
  if (t.isCA) {
    if (auto st = addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE"); !st) return Fail(st.error());
  }
  if (auto st = addExtension(cert.get(), NID_key_usage, (std::string("critical,") + t.keyUsage).c_str()); !st)
    return Fail(st.error());
  if (t.extKeyUsage) {
    if (auto st = addExtension(cert.get(), NID_ext_key_usage, t.extKeyUsage); !st) return Fail(st.error());
  }
  if (auto st = addSubjectAltNames(cert.get(), t); !st) return Fail(st.error());
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature length, so 0 means failure.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) == 0) return Fail(sslError("sign"));

  Error err;
  KeyPair out;
  out.CertPEM = pemOf(writeCert, cert.get(), &err);
  if (out.CertPEM.empty()) return Fail(err);
  out.KeyPEM = pemOf(writeKey, key.get(), &err);
  if (out.KeyPEM.empty()) return Fail(err);
  return out;
}

// Owns everything a leaf certificate needs. create only borrows the raw pointers, so the Signer
// has to outlive that call.
struct Signer {
  Cert cert;
  PKey key;
  PKey fresh;  // the new certificate's own key
};

Result<Signer> loadSigner(std::string_view caCertPEM, std::string_view caKeyPEM) {
  auto cert = parseCACert(caCertPEM);
  if (!cert) return Fail(cert.error());
  auto key = parseCAPrivateKey(caKeyPEM);
  if (!key) return Fail(key.error());
  // Generated after both inputs have parsed, so bad PEM is refused before the cost of making an
  // RSA key.
  auto fresh = newKey();
  if (!fresh) return Fail(fresh.error());
  return Signer{std::move(*cert), std::move(*key), std::move(*fresh)};
}

// Host and port split the way a dialer would: "name:port" or "[v6]:port"; none when the text is
// not of that form.
std::optional<std::string> hostOfHostPort(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // The closing bracket must be followed directly by a colon, so "[::1]" without a port is
    // refused here and left for the caller to handle.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // an unbracketed IPv6 address
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return std::string(host);
}

}  // namespace

std::string normalizeServerHost(std::string_view host) {
  std::string_view s = common::TrimSpace(host);
  if (s.empty()) return {};
  // Each prefix is tried once, in this order, against whatever the earlier ones left.
  for (std::string_view prefix : {"tls://", "tcp://", "https://", "http://"})
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  if (!s.empty() && s.front() == ':') return {};
  // Text that is not host and port is kept whole, so "example.com" and "fe80::1" pass through.
  // "[fe80::1]" also comes through whole and loses its brackets in the trimming below.
  std::string h = hostOfHostPort(s).value_or(std::string(s));
  size_t b = h.find_first_not_of("[]");
  if (b == std::string::npos) return {};
  size_t e = h.find_last_not_of("[]");
  return h.substr(b, e - b + 1);
}

// Null issuer arguments make create use the new key and its own subject, so the certificate is
// self-signed.
Result<KeyPair> GenerateCA(std::chrono::nanoseconds validity) {
  auto key = newKey();
  if (!key) return Fail(key.error());
  Template t{.commonName = "quarn-ca", .keyUsage = "keyCertSign,cRLSign", .isCA = true};
  return create(t, *key, nullptr, nullptr, validity);
}

Result<KeyPair> GenerateServerCert(std::string_view caCertPEM, std::string_view caKeyPEM,
                                   std::chrono::nanoseconds validity, std::string_view host) {
  auto signer = loadSigner(caCertPEM, caKeyPEM);
  if (!signer) return Fail(signer.error());
  Template t{.keyUsage = "digitalSignature,keyEncipherment", .extKeyUsage = "serverAuth"};
  t.dns = {"localhost"};
  // Both literals are valid addresses, so the optionals can be dereferenced unchecked.
  t.ips = {*parseIP("127.0.0.1"), *parseIP("::1")};
  std::string h = normalizeServerHost(host);
  if (!h.empty()) {
    // An IP host is added to the addresses unless it is one of the two loopback entries, and the
    // common name stays "localhost". A DNS name goes to the front of the list, so it becomes the
    // common name below.
    if (auto ip = parseIP(h)) {
      if (!(*ip == t.ips[0]) && !(*ip == t.ips[1])) t.ips.push_back(*ip);
    } else if (!common::EqualFoldASCII(h, "localhost")) {
      t.dns.insert(t.dns.begin(), h);
    }
  }
  t.commonName = t.dns.front();
  return create(t, signer->fresh, signer->cert.get(), signer->key.get(), validity);
}

Result<KeyPair> GenerateClientCert(std::string_view caCertPEM, std::string_view caKeyPEM,
                                   std::chrono::nanoseconds validity) {
  auto signer = loadSigner(caCertPEM, caKeyPEM);
  if (!signer) return Fail(signer.error());
  Template t{.commonName = "quarn-client", .keyUsage = "digitalSignature", .extKeyUsage = "clientAuth"};
  return create(t, signer->fresh, signer->cert.get(), signer->key.get(), validity);
}

}  // namespace quarn::certutil

namespace quarn::certutil {

// Works for any certificate, not only a CA. PEM that does not parse and an unreadable date both
// give nullopt.
std::optional<TimePoint> CertificateNotAfter(std::string_view certPEM) {
  auto cert = parseCACert(certPEM);
  if (!cert) return std::nullopt;
  struct tm tm {};
  const ASN1_TIME* t = X509_get0_notAfter(cert->get());
  // The null test matters because ASN1_TIME_to_tm treats a null time as the current time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The broken-down time is in UTC, so timegm is used; mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace quarn::certutil
