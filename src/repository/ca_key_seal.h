#pragma once
// Sealing the agent CA's private key for storage: "sealed:v1:" and base64 of a 12-byte nonce,
// the AES-256-GCM ciphertext and its 16-byte tag, with the CA certificate as associated data
// so a sealed key only opens beside its own certificate.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quarn::repository {

Result<std::string> SealCAKey(std::string_view key32, std::string_view plain, std::string_view certPEM);
Result<std::string> OpenCAKey(std::string_view key32, std::string_view sealed, std::string_view certPEM);

// The 32-byte key from 64 hexadecimal digits.
Result<std::string> CAKeyFromSecret(std::string_view secret);

// Reads the key file; Exists is false when there is none.
struct KeyFileRead {
  bool Exists = false;
  std::string Key;
};
Result<KeyFileRead> ReadCAKeyFile(const std::filesystem::path& path);
// Makes the key file (0600, 32 random bytes) unless another process made it first, and returns
// the key in force.
Result<std::string> CreateCAKeyFile(const std::filesystem::path& path);

}  // namespace quarn::repository
