/*
 * Hashes and checks passwords with bcrypt through the system crypt library. The hash text carries
 * its own cost and salt, so checking needs nothing but that text and the password.
 */
#include "api/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <memory>

namespace quarn::api {

Result<std::string> HashPassword(std::string_view password, int cost) {
  // Bcrypt reads no more than 72 bytes and a C string ends at its first NUL; refusing both keeps
  // the ignored tail of a password from going unnoticed.
  if (password.size() > kBcryptMaxPasswordBytes) return Fail("hash password: longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) return Fail("hash password: contains a NUL byte");
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return Fail("hash password: read random bytes");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(random), sizeof random,
                        setting, sizeof setting))
    return Fail("hash password: make salt");
  // crypt_data is tens of kilobytes, so it goes on the heap.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // The crypt functions may report failure with a text starting with "*" as well as with null.
  if (!out || out[0] == '*') return Fail("hash password: bcrypt failed");
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (password.size() > kBcryptMaxPasswordBytes || password.find('\0') != std::string_view::npos) return false;
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  std::string setting(hash);
  // The stored hash serves as the setting: crypt takes cost and salt from its start, and the right
  // password reproduces the whole text.
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  bool ok = out && out[0] != '*' && std::string_view(out).size() == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace quarn::api
