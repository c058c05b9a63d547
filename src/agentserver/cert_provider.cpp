/*
 * Parses PEM certificates with OpenSSL and serves the current pair through an in-memory file.
 * CertProvider keeps one descriptor number for its whole life; Set builds a new file and puts it
 * behind that number, so the text from Path stays valid. The mutex covers the parsed copy, the
 * modification time and the swap, while a reader of the path relies on the atomic replacement
 * instead.
 */
#include "agentserver/cert_provider.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <stdexcept>

namespace quarn::agentserver {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads straight from the string without copying it, so the string must outlive the BIO.
std::unique_ptr<BIO, BioFree> memBIO(const std::string& s) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

TimePoint asTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check comes first because ASN1_TIME_to_tm would take null to mean the current time. A
  // failed conversion gives the epoch.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // The broken-down time is in UTC, hence timegm and not mktime, which would apply the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A fresh in-memory file holding data, with the given modification time: the framework's
// watcher compares times around its reads, so a swap between reading the key and the chain
// shows as a change and is read again.
int memoryFile(const std::string& data, long long mtime) {
  int fd = ::memfd_create("quarn-agent-tls", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  // A write may take only part of the data, so the loop goes on from the offset reached.
  for (size_t off = 0; off < data.size();) {
    auto n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write memfd failed");
    }
    off += static_cast<size_t>(n);
  }
  struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  (void)::futimens(fd, times);
  return fd;
}

}  // namespace

Result<TLSCertificate> ParseTLSCertificate(const std::string& certPEM, const std::string& keyPEM) {
  auto cb = memBIO(certPEM);
  // Only the first certificate in the PEM is parsed, as the leaf; the whole text is kept for
  // serving.
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Fail("no certificate in PEM");
  auto kb = memBIO(keyPEM);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("no private key in PEM");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) return Fail("private key does not match certificate");
  return TLSCertificate{certPEM, keyPEM, asTimePoint(X509_get0_notAfter(leaf.get()))};
}

CertProvider::CertProvider(TLSCertificate initial) {
  mtime_ = static_cast<long long>(std::time(nullptr));
  // The newline keeps the END line of the chain and the BEGIN line of the key apart when the chain
  // has no trailing one.
  fd_ = memoryFile(initial.CertPEM + "\n" + initial.KeyPEM, mtime_);
  current_ = std::move(initial);
}

CertProvider::~CertProvider() {
  if (fd_ >= 0) ::close(fd_);
}

void CertProvider::Set(TLSCertificate cert) {
  std::unique_lock lock(mu_);
  // The time must grow on every swap, even within one second: with 1000 stored and the clock at
  // 1000, the new file gets 1001.
  mtime_ = std::max(mtime_ + 1, static_cast<long long>(std::time(nullptr)));
  // Built before the served descriptor is touched, so if this throws, the old pair stays in use.
  int fresh = memoryFile(cert.CertPEM + "\n" + cert.KeyPEM, mtime_);
  // one atomic step: a reader opens either the old file or the new one, never a mix
  ::dup3(fresh, fd_, O_CLOEXEC);
  ::close(fresh);
  current_ = std::move(cert);
}

std::optional<TLSCertificate> CertProvider::GetCertificate() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::string CertProvider::Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

Result<TLSSettings> BuildTLSConfig(std::shared_ptr<CertProvider> certs, const std::string& caPEM) {
  auto b = memBIO(caPEM);
  std::unique_ptr<X509, X509Free> ca(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!ca) return Fail("append CA failed");
  return TLSSettings{std::move(certs), caPEM};
}

}  // namespace quarn::agentserver
