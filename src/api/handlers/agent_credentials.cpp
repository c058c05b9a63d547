// Mutual-TLS credentials of the agent control channel: issued under the installation's one CA,
// listed and revoked per project. The private key exists only in the issuing answer.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "api/handlers/json_body.h"
#include "agentserver/agent_ca.h"
#include "agentserver/commands.h"
#include "api/audit.h"
#include "api/handlers/agent_enrolment.h"
#include "api/handlers/agent_fleet.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "certutil/certutil.h"
#include "common/log.h"
#include "common/time_format.h"
#include "repository/errors.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using OrderedJSON = nlohmann::ordered_json;

// Stands in when the request's name is missing or only white space.
constexpr std::string_view kDefaultName = "quarn-waf-agent";
constexpr int64_t kDefaultValidityDays = 365;
// One hundred years of 365 days; longer requests are cut to this and not refused.
constexpr int64_t kMaxValidityDays = 36500;

std::string timeText(TimePoint t) { return common::FormatRFC3339(t, common::TimeZone::Local); }

// The defaults mean "not given": Provision replaces an empty name, and clampedDays turns 0 days
// into the default validity.
struct provisionRequest {
  std::string Name;
  int64_t ValidityDays = 0;
};

// A body that does not decode leaves the defaults.
provisionRequest parseProvision(std::string_view body) {
  provisionRequest r;
  auto j = nlohmann::json::parse(body, nullptr, false);
  // A failed parse gives a discarded value, which is no object either, so this one test covers bad
  // text as well as arrays and plain values. After it, a member of the wrong type is skipped on
  // its own.
  if (!j.is_object()) return r;
  if (auto it = j.find("name"); it != j.end() && it->is_string()) r.Name = it->get<std::string>();
  // The unsigned value is capped before the cast: 18446744073709551615 becomes 36500, where a bare
  // cast would give -1 and so the default. The second branch is left with negative numbers. A
  // fraction such as 1.5 matches neither and leaves 0.
  if (auto it = j.find("validity_days"); it != j.end()) {
    // beyond the largest validity all numbers are the largest
    if (it->is_number_unsigned()) r.ValidityDays = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kMaxValidityDays));
    else if (it->is_number_integer()) r.ValidityDays = it->get<int64_t>();
  }
  return r;
}

std::string trimmedName(std::string s) {
  // Takes an unsigned char because isspace is undefined for negative values, which bytes of UTF-8
  // text can be where char is signed.
  auto space = [](unsigned char ch) { return std::isspace(ch) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  // The reverse search stops at the last character that is not a space, and base() points just
  // past it. If the text was all spaces it is empty by now and nothing more is erased.
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  return s;
}

// For example 0 and -5 give 365, 30 stays 30, and 40000 gives 36500.
int64_t clampedDays(int64_t days) {
  if (days <= 0) return kDefaultValidityDays;
  return std::min(days, kMaxValidityDays);
}

}  // namespace

// Loads or creates the CA, signs a certificate, stores it, records the audit entry and only then
// answers. Each failure returns at once, so a key is never handed out for a credential that was
// not stored.
quarn::Status AgentCredentialHandler::Provision(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string projectID(c.Param("id"));
  if (projectID.empty()) return ReplyError(c, 400, "missing project id");
  auto req = parseProvision(c.Body());
  std::string name = trimmedName(req.Name);
  if (name.empty()) name = kDefaultName;

  auto ctx = RequestContext();
  auto ca = agentserver::EnsureGlobalCA(repo.AgentGRPC, ctx);
  if (!ca) return ReplyStorageFailure(c, ca.error(), "failed to load CA", "CA_LOAD_FAILED");
  int64_t days = clampedDays(req.ValidityDays);
  // A day counts as 24 hours, so the default 365 days are 8760 hours. The cap in clampedDays also
  // bounds this product.
  auto validity = std::chrono::hours(24) * days;
  auto cert = certutil::GenerateClientCert(ca->CA.CertPEM, ca->CA.KeyPEM, validity);
  if (!cert) return ReplyError(c, 500, "failed to sign client cert: " + cert.error().message);
  // Only the certificate is passed on for storage. The key stays in cert until the answer below,
  // so a client that loses the answer has to provision again.
  auto cred = repo.AgentGRPC.CreateAgentCredential(ctx, projectID, name, cert->CertPEM);
  if (!cred) return ReplyStorageFailure(c, cred.error(), "failed to persist credential", "CREDENTIAL_PERSIST_FAILED");

  // Records the days after clamping, not the number asked for, and the fingerprint in place of the
  // certificate or key.
  LogAudit(c, repo, projectID, "credential.provisioned", "credential", cred->ID, cred->Name,
           nlohmann::json{{"name", name}, {"validity_days", days}, {"fingerprint", cred->CertFingerprintSHA256}}.dump(
               -1, ' ', false, nlohmann::json::error_handler_t::replace));
  return SendDocument(c, 201,
              {{"id", cred->ID},
               {"name", cred->Name},
               {"ca_cert", ca->CA.CertPEM},
               {"client_cert", cert->CertPEM},
               {"client_key", cert->KeyPEM},
               {"fingerprint", cred->CertFingerprintSHA256},
               {"created_at", timeText(cred->CreatedAt)},
               {"valid_until", timeText(std::chrono::system_clock::now() + validity)}});
}

// A project without credentials gets an empty array with status 200.
quarn::Status AgentCredentialHandler::List(net::Ctx& c) {
  std::string projectID(c.Param("id"));
  if (projectID.empty()) return ReplyError(c, 400, "missing project id");
  auto creds = Repo->Repo->AgentGRPC.ListAgentCredentials(RequestContext(), projectID);
  if (!creds) return ReplyStorageFailure(c, creds.error(), "failed to list credentials", "CREDENTIAL_LIST_FAILED");
  auto entries = OrderedJSON::array();
  for (const auto& cr : *creds) {
    OrderedJSON e = {{"id", cr.ID},
                     {"name", cr.Name},
                     {"fingerprint", cr.CertFingerprintSHA256},
                     {"created_at", timeText(cr.CreatedAt)}};
    // The expiry is read from the stored certificate. If that cannot be read, the entry is still
    // listed, only without "valid_until".
    if (auto until = certutil::CertificateNotAfter(cr.ClientCertPEM)) e["valid_until"] = timeText(*until);
    entries.push_back(std::move(e));
  }
  return SendDocument(c, 200, {{"credentials", std::move(entries)}});
}

// Deletes the credential first, then ends its streams, and writes the audit entry before choosing
// between 204 and 404.
quarn::Status AgentCredentialHandler::Revoke(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string projectID(c.Param("id")), credentialID(c.Param("credId"));
  if (projectID.empty() || credentialID.empty()) return ReplyError(c, 400, "missing param");
  // The project id goes with the credential id, so the path's project limits what can be deleted.
  auto deleted = repo.AgentGRPC.DeleteAgentCredential(RequestContext(), credentialID, projectID);
  // An id that is no id matches no credential, as an unknown one.
  if (!deleted && repository::SQLState(deleted.error()) != "22P02")
    return ReplyStorageFailure(c, deleted.error(), "failed to revoke credential", "CREDENTIAL_REVOKE_FAILED");
  // False both for a malformed id, where deleted holds an error, and for a delete that matched no
  // row. Testing deleted first keeps the error case from being dereferenced.
  bool revoked = deleted && *deleted > 0;
  // Streams are ended only after a row was really deleted; otherwise a request naming another
  // project's credential could cut that project's agents off.
  if (revoked) {
    // Streams opened under the credential would otherwise run on until they end by themselves.
    size_t ended = Streams ? Streams->EndCredentialStreams(credentialID) : 0;
    if (ended > 0) log::Printf("[api] credential {} revoked: ended {} open stream(s)", credentialID, ended);
  }
  // An attempt on an id that names no credential of the project is recorded too: it may be a
  // probe for another project's credentials.
  LogAudit(c, repo, projectID, "credential.revoked", "credential", credentialID, "",
           nlohmann::json{{"credential_id", credentialID}, {"revoked", revoked}}.dump(
               -1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Comes after the audit call so that failed attempts are recorded before the answer is sent.
  if (!revoked) return ReplyError(c, 404, "credential not found");
  return c.Send(204, "", "");
}

}  // namespace quarn::api
