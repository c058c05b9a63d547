/*
 * Keeps the agent gRPC certificate authority and the agents' client credentials in Postgres. The
 * CA's private key goes into its table sealed: sealNewCAKey seals it before an insert, GetGlobalCA
 * opens it after a read, and both get the sealing key through loadKey. LoadOrCreateGlobalCA does
 * its check and insert under one advisory lock and ends in GetGlobalCA when it stored no row
 * itself. Credentials are found by a fingerprint of their certificate, computed at insert.
 */
#include "repository/agent_grpc_repo.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <functional>
#include <optional>

#include "common/encoding.h"
#include "config/config.h"
#include "repository/ca_key_seal.h"
#include "repository/sql.h"

namespace quarn::repository {

namespace {

Error caKeyError(const std::string& why) { return Error("agent grpc CA key: " + why, std::string(kCAKeyCode)); }

// The sealing key from the configuration, else from the key file; none when there is no file.
Result<std::optional<std::string>> loadKey(const CAKeyOptions& keys) {
  // A configured secret wins outright: the key file is then neither read nor created.
  if (!keys.Secret.empty()) {
    auto k = CAKeyFromSecret(keys.Secret);
    if (!k) return Fail(caKeyError(k.error().message));
    return std::optional<std::string>(std::move(*k));
  }
  auto file = ReadCAKeyFile(keys.KeyFile);
  if (!file) return Fail(caKeyError(file.error().message));
  // An absent file is a success with an empty optional, not an error, so callers can tell a key
  // that does not exist from one that could not be read.
  if (!file->Exists) return std::optional<std::string>();
  return std::optional<std::string>(std::move(file->Key));
}

Error missingKeyFile(const CAKeyOptions& keys) {
  return caKeyError("the stored CA was sealed with " + keys.KeyFile.string() +
                    ", which does not exist; restore it or set mtls.ca_key_secret");
}

// readCredential reads these by position, so adding or moving a column here means changing the
// indexes there.
const std::string kCredentialColumns =
    "id::text, project_id::text, name, client_cert_pem, cert_fingerprint_sha256, secret_hash, created_at";

MTLSCredential readCredential(const pqxx::row& r) {
  MTLSCredential c;
  c.ID = AsText(r[0]);
  c.ProjectID = AsText(r[1]);
  c.Name = AsText(r[2]);
  c.ClientCertPEM = AsText(r[3]);
  c.CertFingerprintSHA256 = AsText(r[4]);
  c.SecretHash = AsText(r[5]);
  c.CreatedAt = AsTime(r[6]);
  return c;
}

// Reads by position, so the SELECT in GetGlobalCA and the RETURNING of kInsertGlobalCA must both
// keep this column order. KeyPEM comes out still sealed; the callers replace it with the plain
// key.
AgentGRPCCA readCA(const pqxx::row& r) {
  AgentGRPCCA ca;
  ca.ID = AsText(r[0]);
  ca.CertPEM = AsText(r[1]);
  ca.KeyPEM = AsText(r[2]);
  ca.CreatedAt = AsTime(r[3]);
  ca.NotAfter = AsTime(r[4]);
  return ca;
}

bool globalCAExists(pqxx::transaction_base& tx) {
  return AsBool(OneRow(Exec(tx, "SELECT EXISTS (SELECT 1 FROM agent_grpc_ca WHERE project_id IS NULL)"))[0]);
}

// The CA key sealed for storage. The sealing key comes from the configuration or the key file;
// a new key file only for the first CA: with CA rows stored, a fresh key would leave them
// unreadable.
Result<std::string> sealNewCAKey(const CAKeyOptions& keys, const std::string& certPEM, const std::string& keyPEM,
                                 const std::function<Result<bool>()>& caRowsExist) {
  auto loaded = loadKey(keys);
  if (!loaded) return Fail(loaded.error());
  std::string key;
  if (*loaded) {
    key = std::move(**loaded);
  } else {
    // Asked only when no key was found, so a server that has its key spends no query on it.
    // LoadOrCreateGlobalCA passes a constant false, having already looked under its lock.
    auto exists = caRowsExist();
    if (!exists) return Fail(exists.error());
    if (*exists) {
      // another server may have made the first CA, and its key file, a moment ago
      auto again = loadKey(keys);
      if (!again) return Fail(again.error());
      if (!*again) return Fail(missingKeyFile(keys));
      key = std::move(**again);
    } else {
      auto made = CreateCAKeyFile(keys.KeyFile);
      if (!made) return Fail(caKeyError(made.error().message));
      key = std::move(*made);
    }
  }
  // The certificate takes part in the sealing, and GetGlobalCA hands the stored certificate to
  // OpenCAKey, so cert_pem and key_pem must be written and replaced as a pair.
  auto sealed = SealCAKey(key, keyPEM, certPEM);
  // Wiped ahead of the error check so that both outcomes clear this buffer. A plain memset just
  // before destruction could be optimised away.
  OPENSSL_cleanse(key.data(), key.size());
  if (!sealed) return Fail(caKeyError(sealed.error().message));
  return sealed;
}

// Serialises making the global CA across servers sharing the database.
const std::string kLockGlobalCA = "SELECT pg_advisory_xact_lock(7095123467021156609)";

// A null project_id is what marks a CA as the global one; globalCAExists and GetGlobalCA select on
// it.
const std::string kInsertGlobalCA =
    "INSERT INTO agent_grpc_ca (project_id, cert_pem, key_pem, not_after) VALUES (NULL, $1, $2, $3) "
    "RETURNING id::text, cert_pem, key_pem, created_at, not_after";

}  // namespace

// Hex SHA-256 of the decoded bytes of the first PEM block, so line wrapping or text ahead of the
// block does not change it. The result is empty when there is no readable block or its content is
// not exactly one certificate.
std::string FingerprintFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return {};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int read = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // A failed read leaves entries in OpenSSL's per-thread error queue, where a later, unrelated
  // call could take them for its own.
  ERR_clear_error();
  if (read != 1) return {};
  std::string out;
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  // d2i_X509 moves p past what it consumed, so this refuses trailing bytes: with len 900 and a
  // certificate of 880 bytes, p stops at data + 880 and the result stays empty. Since p is a copy,
  // data still points at the start for hashing and freeing.
  if (cert && p == data + len) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data, static_cast<size_t>(len), digest);
    out = common::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  }
  X509_free(cert);
  ERR_clear_error();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

CAKeyOptions CAKeyOptionsFromConfig(const config::Config& cfg) {
  return CAKeyOptions{cfg.MTLS.CAKeySecret, std::filesystem::path(cfg.FileDir) / "agent_ca_seal.key"};
}

Result<AgentGRPCCA> AgentGRPCRepo::GetGlobalCA(const domain::Context& ctx) {
  auto row = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readCA(OneRow(Exec(tx,
                              "SELECT id::text, cert_pem, key_pem, created_at, not_after FROM agent_grpc_ca "
                              "WHERE project_id IS NULL ORDER BY created_at DESC LIMIT 1")));
  });
  if (!row) {
    // Given its own code so that callers, LoadOrCreateGlobalCA among them, can tell "no CA yet"
    // from a database failure.
    if (IsNoRows(row.error())) return Fail(Error("agent grpc CA not found", std::string(kCANotFoundCode)));
    return Fail(row.error());
  }
  auto loaded = loadKey(keys_);
  if (!loaded) return Fail(loaded.error());
  // A stored row exists at this point, so an absent key file is an error here and no new one is
  // made: a fresh key could not open what the old one sealed.
  if (!*loaded) return Fail(missingKeyFile(keys_));
  std::string key = std::move(**loaded);
  auto plain = OpenCAKey(key, row->KeyPEM, row->CertPEM);
  OPENSSL_cleanse(key.data(), key.size());
  if (!plain) return Fail(caKeyError("cannot open the stored CA key: " + plain.error().message));
  row->KeyPEM = std::move(*plain);
  return row;
}

Result<AgentGRPCCA> AgentGRPCRepo::CreateGlobalCA(const domain::Context& ctx, const std::string& certPEM,
                                                  const std::string& keyPEM, TimePoint notAfter) {
  auto sealed = sealNewCAKey(keys_, certPEM, keyPEM, [&]() -> Result<bool> {
    return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) { return globalCAExists(tx); });
  });
  if (!sealed) return Fail(sealed.error());
  // Inserts whether or not a global CA is already stored; GetGlobalCA then picks the newest by
  // created_at.
  auto row = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readCA(OneRow(Exec(tx, kInsertGlobalCA, certPEM, *sealed, notAfter)));
  });
  if (!row) return Fail(row.error());
  // The returned row holds the sealed text, while callers expect a usable key, as from
  // GetGlobalCA.
  row->KeyPEM = keyPEM;
  return row;
}

Result<AgentGRPCCA> AgentGRPCRepo::LoadOrCreateGlobalCA(const domain::Context& ctx,
                                                        const std::function<Result<NewCA>()>& make) {
  std::optional<AgentGRPCCA> created;
  std::optional<Error> failed;  // of make or sealing; the transaction then commits nothing
  auto st = pool_->Run(ctx, Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
    // Must come before the existence check: two servers could otherwise both find no row and each
    // insert a CA. The lock is held until the transaction ends.
    Exec(tx, kLockGlobalCA);
    if (globalCAExists(tx)) return;
    // Called only when no global CA is stored, and with the lock held, so a slow make keeps other
    // servers waiting.
    auto made = make();
    if (!made) {
      failed = made.error();
      return;
    }
    // under the lock with no CA row: a missing key file may be made
    auto sealed = sealNewCAKey(keys_, made->CertPEM, made->KeyPEM, [] { return Result<bool>(false); });
    if (!sealed) {
      failed = sealed.error();
      return;
    }
    created = readCA(OneRow(Exec(tx, kInsertGlobalCA, made->CertPEM, *sealed, made->NotAfter)));
    created->KeyPEM = made->KeyPEM;
  });
  // Looked at before st, so the caller gets the reason that make or the sealing gave.
  if (failed) return Fail(*failed);
  // created is filled before the commit, so it does not prove by itself that the row was stored;
  // st must be good as well.
  if (st && created) return *created;
  // another server's CA, or our insert failed: read what is stored
  auto ca = GetGlobalCA(ctx);
  // When the transaction failed and no CA is stored, "not found" would hide the cause, so the
  // transaction's error is returned. Other read errors go back as they are.
  if (!ca && !st && IsCANotFound(ca.error())) return Fail(st.error());
  return ca;
}

Result<MTLSCredential> AgentGRPCRepo::CreateAgentCredential(const domain::Context& ctx, const std::string& projectID,
                                                            const std::string& name,
                                                            const std::string& clientCertPEM) {
  std::string fingerprint = FingerprintFromPEM(clientCertPEM);
  // The fixed purpose 'agent_grpc' is what the lookup, list and delete below filter on; a row
  // stored with another purpose would be invisible to them.
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readCredential(OneRow(Exec(tx,
                                      "INSERT INTO mtls_credentials (project_id, name, client_cert_pem, "
                                      "cert_fingerprint_sha256, purpose) VALUES ($1, $2, $3, $4, 'agent_grpc') "
                                      "RETURNING " + kCredentialColumns,
                                      projectID, name, clientCertPEM, fingerprint)));
  });
}

// The match is on exact text, so the fingerprint must have the form FingerprintFromPEM produces.
Result<MTLSCredential> AgentGRPCRepo::LookupAgentCredentialByFingerprint(const domain::Context& ctx,
                                                                         const std::string& fingerprint) {
  // Credentials whose certificate did not parse are stored with an empty fingerprint; no
  // presented certificate may match them.
  if (fingerprint.empty()) return Fail(NoRowsError());
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readCredential(OneRow(Exec(tx,
                                      "SELECT " + kCredentialColumns +
                                          " FROM mtls_credentials WHERE cert_fingerprint_sha256 = $1 "
                                          "AND purpose = 'agent_grpc' LIMIT 1",
                                      fingerprint)));
  });
}

Result<std::vector<MTLSCredential>> AgentGRPCRepo::ListAgentCredentials(const domain::Context& ctx,
                                                                        const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // A project without credentials gives an empty vector, not a no-rows error.
    std::vector<MTLSCredential> out;
    for (const auto& r : Exec(tx,
                              "SELECT " + kCredentialColumns +
                                  " FROM mtls_credentials WHERE project_id = $1 AND purpose = 'agent_grpc' "
                                  "ORDER BY created_at DESC",
                              projectID)) {
      out.push_back(readCredential(r));
    }
    return out;
  });
}

Result<int64_t> AgentGRPCRepo::DeleteAgentCredential(const domain::Context& ctx, const std::string& credentialID,
                                                     const std::string& projectID) {
  // Both ids must match, so a credential that belongs to another project is left alone and shows
  // up as a count of 0, not as an error.
  return StatementCount(*pool_, ctx,
                   "DELETE FROM mtls_credentials WHERE id = $1 AND project_id = $2 AND purpose = 'agent_grpc'",
                   credentialID, projectID);
}

}  // namespace quarn::repository
