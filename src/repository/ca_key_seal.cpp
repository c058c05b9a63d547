/*
 * Encrypts and decrypts the CA's private key, and obtains the 32-byte key that does it, either
 * from a configured secret or from a key file. A sealed key is a text prefix followed by the
 * base64 of nonce, ciphertext and tag, in that order. The certificate is authenticated along with
 * the key but not stored in the sealed text, so opening needs the very same PEM that was given
 * when sealing. Creating a key file ends by reading it back, so every server gets the key that is
 * really on disk.
 */
#include "repository/ca_key_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/encoding.h"

namespace quarn::repository {

namespace {

// Marks the layout; OpenCAKey refuses anything that starts differently, so a new layout needs a
// new prefix and a reader for the old one.
constexpr std::string_view kSealedV1 = "sealed:v1:";
// GCM's default nonce length in OpenSSL, which is why neither function sets a length.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> SealCAKey(std::string_view key32, std::string_view plain, std::string_view certPEM) {
  if (key32.size() != 32) return Fail("seal CA key: key must be 32 bytes");
  unsigned char nonce[kNonce];
  // Each seal needs a fresh nonce: reusing one under the same key breaks GCM's secrecy and its
  // tag.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Fail("seal CA key: read random failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(reinterpret_cast<char*>(nonce), kNonce);
  // A 100-byte key takes 12 + 100 + 16 = 128 bytes before base64.
  out.resize(kNonce + plain.size() + kTag);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // The update with a null output feeds the certificate in as authenticated data and has to come
  // before the plaintext. GCM ciphertext is as long as its input, so the tag starts right after
  // plain.size() bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(certPEM), static_cast<int>(certPEM.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst + kNonce, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + kNonce + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, dst + kNonce + plain.size()) != 1) {
    return Fail("seal CA key: encryption failed");
  }
  return std::string(kSealedV1) + common::Base64Encode(out);
}

Result<std::string> OpenCAKey(std::string_view key32, std::string_view sealed, std::string_view certPEM) {
  if (sealed.substr(0, kSealedV1.size()) != kSealedV1) return Fail("unknown sealed form");
  auto raw = common::Base64Decode(sealed.substr(kSealedV1.size()));
  // The lengths below are subtracted unsigned, so anything under 28 bytes must be stopped here.
  if (!raw || raw->size() < kNonce + kTag) return Fail("sealed key is damaged");
  if (key32.size() != 32) return Fail("key must be 32 bytes");
  std::string_view all(*raw);
  auto nonce = all.substr(0, kNonce);
  auto body = all.substr(kNonce, all.size() - kNonce - kTag);
  std::string tag(all.substr(all.size() - kTag));
  std::string plain(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  // The tag has to be set before the final call, which is the step that checks it; the plaintext
  // written until then is unverified.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(certPEM), static_cast<int>(certPEM.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(body),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  if (!ok) {
    // Decrypted bytes are already in the buffer when the tag check fails, so they are wiped and
    // not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("wrong key, or the sealed key was altered");
  }
  return plain;
}

Result<std::string> CAKeyFromSecret(std::string_view secret) {
  auto key = secret.size() == 64 ? common::HexDecode(secret) : std::nullopt;
  if (!key) return Fail("mtls.ca_key_secret must be 64 hexadecimal digits");
  return *key;
}

// A missing file is a success with Exists false, which lets the caller tell "no key yet" from a
// file that exists but cannot be read.
Result<KeyFileRead> ReadCAKeyFile(const std::filesystem::path& path) {
  KeyFileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return Fail("read " + path.string() + ": " + std::strerror(errno));
  }
  // Larger than a key so that an overlong file shows: 32 key bytes plus a newline read as 33 and
  // are refused.
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Saved because close may overwrite errno.
  int readErr = errno;
  ::close(fd);
  if (n < 0) return Fail("read " + path.string() + ": " + std::strerror(readErr));
  if (n != 32) return Fail("key file " + path.string() + " holds " + std::to_string(n) + " bytes, not 32");
  out.Key.assign(buf, 32);
  OPENSSL_cleanse(buf, sizeof buf);
  out.Exists = true;
  return out;
}

Result<std::string> CreateCAKeyFile(const std::filesystem::path& path) {
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) return Fail("make key file: read random failed");
  // Written under a private name and linked into place: a reader never sees half a key, and of
  // two servers starting at once exactly one key wins.
  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return Fail("make key file: read random failed");
  // The random part keeps two threads of one process, which share a pid, from choosing the same
  // name.
  std::string tmp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                    common::HexEncode(std::string_view(reinterpret_cast<char*>(tag), sizeof tag));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("make key file " + tmp + ": " + std::strerror(errno));
  // fchmod sets the mode exactly, whatever the umask took away at open. The fsync comes before the
  // link so that the final name is not given to data still unwritten.
  bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) &&
                 ::fsync(fd) == 0;
  int writeErr = errno;
  ::close(fd);
  OPENSSL_cleanse(key, sizeof key);
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail("make key file " + tmp + ": " + std::strerror(writeErr));
  }
  // Unlike rename, link never replaces an existing file, so a key already in use survives.
  int linked = ::link(tmp.c_str(), path.c_str());
  int linkErr = errno;
  ::unlink(tmp.c_str());
  // EEXIST means another maker came first. That is no failure: the key made here is discarded and
  // the read below returns the winner's.
  if (linked != 0 && linkErr != EEXIST) return Fail("make key file " + path.string() + ": " + std::strerror(linkErr));
  auto read = ReadCAKeyFile(path);
  if (!read) return Fail(read.error());
  if (!read->Exists) return Fail("make key file " + path.string() + ": gone after it was made");
  return read->Key;
}

}  // namespace quarn::repository
