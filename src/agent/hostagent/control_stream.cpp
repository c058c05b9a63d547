/*
 * Keeps an agent connected to its control server and moves messages both ways over one gRPC stream
 * at a time. Enabling stores a configuration and starting runs a loop thread that dials, serves
 * the session until it ends, waits and dials again. Within a session the loop thread reads server
 * messages, while worker threads send heartbeats, telemetry and queued decisions through a shared,
 * locked connection object. A stop request cancels the call, which ends the read, joins the
 * workers and lets the loop return. Setters and the loop share the component pointers under one
 * mutex, and a decision whose write failed is carried over to the next session.
 */
#include "agent/hostagent/control_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/hostagent/desired_state.h"
#include "agent/proxy/bundle.h"
#include "agent/service/decision_queue.h"
#include "agent/v1/agent_control.grpc.pb.h"
#include "common/log.h"
#include "common/time_format.h"
#include "common/unicode.h"
#include "ebpf/host_info.h"
#include "ebpf/push_client.h"
#include "ebpf/trace_manager.h"
#include "updater/updater.h"

namespace quarn::agent {
namespace {

using nlohmann::json;
using Stream = grpc::ClientReaderWriter<v1::AgentMessage, v1::ServerMessage>;

// Dumping as a JSON string adds the quotes and escapes control characters; the replace handler
// keeps invalid UTF-8 from throwing.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// An empty file gives an empty string, not an error; it is the later PEM checks that turn such a
// file down.
Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read error");
  return ss.str();
}

// Waits for d; false once ctx ended.
bool sleepFor(std::stop_token ctx, std::chrono::milliseconds d) {
  // Nobody notifies this local condition variable, so the wait ends by time-out or by the stop
  // token. The predicate stays false, which makes spurious wake-ups go back to waiting and leaves
  // the result to stop_requested().
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, ctx, d, [] { return false; }) && !ctx.stop_requested();
}

// Run before each dial, so that a bad pair is reported by its own message instead of as a failed
// TLS handshake. The BIOs read the strings in place, without a copy; from a chain, the first
// certificate is the one compared with the key.
Status checkKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(certPEM.data(), int(certPEM.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return Fail("no certificate in the client certificate PEM");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return Fail("no private key in the client key PEM");
  if (X509_check_private_key(cert.get(), key.get()) != 1) return Fail("private key does not match public key");
  return {};
}

// Counting stops at the first block that cannot be read, so text without a certificate gives 0.
// The caller needs just zero or not zero.
int countCerts(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  int n = 0;
  while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    X509_free(c);
    ++n;
  }
  return n;
}

std::string statusText(const grpc::Status& st) {
  // The position in this table is the gRPC status code, 0 to 16, so the order must stay: code 14
  // gives "Unavailable". Other codes are printed as numbers.
  static const char* names[] = {"OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
                                "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
                                "Aborted", "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss",
                                "Unauthenticated"};
  int code = int(st.error_code());
  std::string name = code >= 0 && code < 17 ? names[code] : std::to_string(code);
  return "rpc error: code = " + name + " desc = " + st.error_message();
}

void replaceInvalidUTF8(std::string* text) {
  if (common::IsValidUTF8(*text)) return;
  std::string out;
  // A replacement turns one byte into three, so the 8 spare bytes cover four invalid bytes before
  // the string has to grow: "a\xFF" "b" goes from 3 bytes to 5.
  out.reserve(text->size() + 8);
  for (size_t i = 0; i < text->size();) {
    char32_t c;
    int n = common::DecodeRune(*text, i, c);
    if (n > 0) {
      out.append(*text, i, size_t(n));
      i += size_t(n);
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  *text = std::move(out);
}

// A WAF bundle unless it carries the host agent's desired state or trace policies; a document
// that does not parse goes to the proxy's reader, which names the fault in the ack.
bool isWAFBundle(std::string_view doc) {
  // With exceptions off, a failed parse gives a discarded value, which is not an object, so the
  // function returns true for it.
  auto j = json::parse(doc, nullptr, false);
  return !(j.is_object() && (j.contains("ebpf_state") || j.contains("trace_policies")));
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Protobuf string fields must hold valid UTF-8. The fields are listed by hand, so a string field
// added to the event needs an entry here too.
void makeDecisionUTF8(v1::WAFDecisionEvent& e) {
  for (auto* t : {e.mutable_method(), e.mutable_host(), e.mutable_uri(), e.mutable_remote_ip(), e.mutable_action(),
                  e.mutable_match_detail(), e.mutable_analyze_method(), e.mutable_app_id(), e.mutable_user_agent(),
                  e.mutable_content_type(), e.mutable_body_preview(), e.mutable_cwe()})
    replaceInvalidUTF8(t);
  for (auto& c : *e.mutable_categories()) replaceInvalidUTF8(&c);
}

// One call's send side: one message at a time; after the call ended, sends fail quietly.
struct ControlStream::connection {
  // A gRPC stream allows one write at a time, and the reader, the workers and detached threads all
  // send. The lock also guards the pointer, which is borrowed from the session.
  std::mutex mu;
  Stream* stream = nullptr;
  bool Send(const v1::AgentMessage& m) {
    std::lock_guard lock(mu);
    return stream && stream->Write(m);
  }
  // Waits for a write in progress; once it returns, no sender can reach the stream, so the session
  // may finish and destroy it.
  void Close() {
    std::lock_guard lock(mu);
    stream = nullptr;
  }
  // Besides answers to commands, this carries reports under fixed ids such as "ebpf:telemetry" and
  // "secdata:status"; for those ok is true and the error field holds the JSON document.
  bool Ack(const std::string& id, bool ok, const std::string& error) {
    v1::AgentMessage m;
    auto* a = m.mutable_ack();
    a->set_command_id(id);
    a->set_ok(ok);
    a->set_error(error);
    return Send(m);
  }
};

std::string securityDataStatusJSON(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / "geoip/country.mmdb").string();
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (!ec) path = abs.lexically_normal().string();
  nlohmann::ordered_json info;
  struct stat st {};
  // A stat failure of whatever kind, not just a missing file, is reported as exists=false with
  // size 0 and an empty time, so the document has the same keys either way.
  if (::stat(path.c_str(), &st) == 0) {
    info["exists"] = true;
    info["size_bytes"] = int64_t(st.st_size);
    info["modified_at"] = common::FormatRFC3339(TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)), common::TimeZone::UTC);
  } else {
    info["exists"] = false;
    info["size_bytes"] = 0;
    info["modified_at"] = "";
  }
  info["path"] = path;
  nlohmann::ordered_json doc;
  doc["geoip-country"] = std::move(info);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void sendEBPFTelemetry(const AckSender& ack, ebpf::TraceManager* tracer, ebpf::PushPayload& doc) {
  std::string text;
  bool sent = false;
  try {
    // Serialising stays inside the try: an exception here counts as not sent, so the drained
    // records below are still returned instead of being lost with the document.
    text = ebpf::ToJSON(doc).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    sent = ack("ebpf:telemetry", true, text);
  } catch (const std::exception&) {
    sent = false;
  }
  // records the server never got go back to the log for the next send
  if (!sent && tracer && !doc.Drained.empty()) {
    size_t lost = tracer->ReturnEnforcementLog(std::move(doc.Drained));
    if (lost > 0) log::Printf("[ebpf-grpc] enforcement log full: {} undelivered records dropped", lost);
  }
  // A moved-from container has no defined content; clearing it leaves the list empty on both
  // paths, so the same records cannot be returned twice.
  doc.Drained.clear();
}

ControlStream::ControlStream() = default;
ControlStream::~ControlStream() { Stop(); }

// The stop request reaches the running call through the chained tokens and cancels it, so the join
// does not wait for the server. After the join the thread is no longer joinable, which makes a
// second Stop do nothing and lets the stream be started again.
void ControlStream::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
    DecisionQueue().SetDrained(false);
  }
}

void ControlStream::SetAgentKind(std::string kind) {
  std::lock_guard lock(mu_);
  agentKind_ = std::move(kind);
}

void ControlStream::sendDecisions(std::stop_token stop, connection& conn) {
  auto& queue = DecisionQueue();
  v1::AgentMessage m;
  while (!stop.stop_requested()) {
    // A decision left over from the previous connection goes before the queue is touched, which
    // keeps the order.
    if (!unsent_) {
      unsent_ = queue.TryPop();
      if (!unsent_) {
        if (!sleepFor(stop, decisionPoll)) return;
        continue;
      }
      // Done once, when the event is taken from the queue; a resend finds it already converted.
      makeDecisionUTF8(*unsent_);
    }
    *m.mutable_decision() = *unsent_;
    // The message holds a copy, so on failure unsent_ is still complete for the next session.
    // Counters move after a successful write, so a decision that needed a second try counts once.
    if (!conn.Send(m)) return;
    if (unsent_->action() == "block") blocksSent_.fetch_add(1, std::memory_order_relaxed);
    unsent_.reset();
    decisionsSent_.fetch_add(1, std::memory_order_relaxed);
  }
}

// The pointers are borrowed: the objects must stay alive until Stop() has returned or other
// pointers have been set and the current session has ended, since its workers keep the ones it
// began with.
void ControlStream::SetEBPFManagers(ebpf::Manager* firewall, ebpf::TraceManager* tracer) {
  std::lock_guard lock(mu_);
  refs_.firewall = firewall;
  refs_.tracer = tracer;
}
void ControlStream::SetEBPFGeoEnricher(ebpf::GeoIPEnricher* enricher) {
  std::lock_guard lock(mu_);
  refs_.geo = enricher;
}
void ControlStream::SetEBPFPushClientRef(ebpf::PushClient* push) {
  std::lock_guard lock(mu_);
  refs_.push = push;
}
void ControlStream::SetSecurityDataDir(std::string dir) {
  std::lock_guard lock(mu_);
  securityDataDir_ = std::move(dir);
}
ControlStream::refs ControlStream::references() {
  std::lock_guard lock(mu_);
  return refs_;
}

Status ControlStream::EnableEBPFGRPCStream(const std::string& serverAddr, const std::string& serverName,
                                           const std::string& certFile, const std::string& keyFile,
                                           const std::string& caFile, const std::string& agentName,
                                           const std::string& hostKey) {
  // Everything that can fail comes before cfg_ is replaced, so a failed call leaves an earlier
  // configuration in place. The files are read here and not again on reconnect; renewed
  // certificates need another call and a restarted loop.
  if (serverAddr.empty()) return Fail("ebpf grpc: serverAddr required");
  auto cfg = std::make_unique<ebpfGRPCStreamConfig>();
  cfg->serverAddr = serverAddr;
  cfg->serverName = serverName;
  auto cert = readWhole(certFile);
  if (!cert) return Fail(fmt::format("read client cert {}: {}", certFile, cert.error().message));
  auto key = readWhole(keyFile);
  if (!key) return Fail(fmt::format("read client key {}: {}", keyFile, key.error().message));
  auto ca = readWhole(caFile);
  if (!ca) return Fail(fmt::format("read CA {}: {}", caFile, ca.error().message));
  cfg->certPEM = std::move(*cert);
  cfg->keyPEM = std::move(*key);
  cfg->caPEM = std::move(*ca);
  char host[256] = {0};
  // The buffer starts zeroed and its last byte is withheld from gethostname, so a truncated name
  // is still terminated.
  if (::gethostname(host, sizeof host - 1) == 0) cfg->hostname = host;
  // Without a given name, host "web1" becomes "web1@ebpf".
  cfg->agentName = agentName.empty() ? cfg->hostname + "@ebpf" : agentName;
  cfg->hostKey = hostKey;
  {
    std::lock_guard lock(mu_);
    cfg->agentKind = agentKind_;
  }
  // the running executable's path, read before an update can replace the file
  (void)updater::SelfExecutablePath();
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  return {};
}

void ControlStream::StartEBPFGRPCStreamIfConfigured(std::stop_token ctx) {
  std::unique_lock lock(mu_);
  if (!cfg_ || loop_.joinable()) return;
  // The loop works on its own copy, so enabling again while it runs does not change the
  // configuration under it.
  ebpfGRPCStreamConfig cfg = *cfg_;
  lock.unlock();
  // from now on decisions wait for the stream, even while it is down
  DecisionQueue().SetDrained(true);
  loop_ = std::jthread([this, ctx, cfg = std::move(cfg)](std::stop_token own) {
    // The loop must end on either the caller's token or the thread's own, so both are forwarded to
    // one source. A token that has already stopped fires its callback at once.
    std::stop_source both;
    std::stop_callback a(ctx, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    runEBPFGRPCStream(both.get_token(), cfg);
  });
}

void ControlStream::runEBPFGRPCStream(std::stop_token ctx, ebpfGRPCStreamConfig cfg) {
  constexpr std::chrono::seconds first(1);
  std::chrono::seconds delay = first;
  while (!ctx.stop_requested()) {
    bool welcomed = false;
    auto st = dialAndServeEBPFStream(ctx, cfg, &welcomed);
    if (ctx.stop_requested()) return;
    // A session the server accepted was a good one: its end (a server restart, most often) starts
    // the back-off over, or a few restarts would leave the agent 30 s behind every later one.
    // Calls that fail before the welcome keep doubling, so a refusing server is not hammered.
    if (welcomed) delay = first;
    // A call the server closed with an OK status is not logged, but the wait before the next dial
    // still applies.
    if (!st) log::Printf("[ebpf-grpc] stream ended: {} (reconnect in {}s)", st.error().message, delay.count());
    bool waited = sleeper ? sleeper(ctx, delay) : sleepFor(ctx, delay);
    if (!waited || ctx.stop_requested()) return;
    // Without a welcome the waits run 1, 2, 4, 8, 16, 30, 30 s. After a welcomed session the wait
    // is 1 s, and this line makes the next one 2 s if the following dial fails.
    delay = std::min(delay * 2, std::chrono::seconds(30));
  }
}

// The order matters: credentials are checked, the hello is the first message, a heartbeat follows,
// then the periodic workers start and this thread reads until the call ends. Decisions wait for
// the welcome. The workers are joined before the call is finished.
Status ControlStream::dialAndServeEBPFStream(std::stop_token ctx, const ebpfGRPCStreamConfig& cfg, bool* welcomed) {
  if (auto st = checkKeyPair(cfg.certPEM, cfg.keyPEM); !st) return Fail("load client keypair: " + st.error().message);
  if (countCerts(cfg.caPEM) == 0) return Fail("append CA: invalid PEM");
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = cfg.caPEM;
  tls.pem_private_key = cfg.keyPEM;
  tls.pem_cert_chain = cfg.certPEM;
  grpc::ChannelArguments args;
  // Lets the certificate be checked against a name other than the dialled address, for instance
  // when that is an IP.
  if (!cfg.serverName.empty()) args.SetSslTargetNameOverride(cfg.serverName);
  auto channel = grpc::CreateCustomChannel(cfg.serverAddr, grpc::SslCredentials(tls), args);
  if (!channel) return Fail(fmt::format("dial {}: cannot create channel", cfg.serverAddr));
  auto stub = v1::AgentControl::NewStub(channel);

  grpc::ClientContext callCtx;
  // Read() below blocks with no time limit; cancelling the call is what makes it return when ctx
  // is stopped.
  std::stop_callback cancelCall(ctx, [&] { callCtx.TryCancel(); });
  std::unique_ptr<Stream> stream = stub->Stream(&callCtx);
  if (!stream) return Fail("open stream: no call");
  // Shared, because detached threads may outlive this function; they then hold a closed connection
  // whose Send returns false.
  auto conn = std::make_shared<connection>();
  conn->stream = stream.get();
  // The connection is closed first, so no other thread can write while Finish() runs or after the
  // stream is destroyed.
  auto finish = [&](const std::string& step) -> Status {
    conn->Close();
    auto st = stream->Finish();
    if (st.ok()) return {};
    return Fail(step.empty() ? statusText(st) : step + ": " + statusText(st));
  };

  v1::AgentMessage hello;
  auto* h = hello.mutable_hello();
  h->set_agent_name(cfg.agentName);
  // A kind other than "waf" counts as host.
  bool host = cfg.agentKind != "waf";
  h->set_agent_version((host ? "quarn-host-agent/" : "quarn-waf-agent/") + ebpf::AgentVersion());
  h->set_hostname(cfg.hostname);
  h->set_host_key(cfg.hostKey);
  h->set_agent_kind(host ? "host" : "waf");
  if (!conn->Send(hello)) {
    // Finish() could wait for a server that keeps the call open, so the call is cancelled first.
    // Should the status still be OK, an error is returned all the same, because the hello did not
    // go out.
    callCtx.TryCancel();
    auto st = finish("send hello");
    return st ? Status(Fail("send hello: stream closed")) : st;
  }
  log::Printf("[ebpf-grpc] connected to {} as {}", cfg.serverAddr, quoted(cfg.agentName));

  auto r = references();
  // The workers hold a raw pointer to this client, so it is declared before them and outlives
  // their join.
  std::unique_ptr<ebpf::PushClient> ownPush;
  ebpf::PushClient* push = r.push;
  if (!push) {
    ownPush = std::make_unique<ebpf::PushClient>("", "", "", r.firewall, r.tracer);
    push = ownPush.get();
  }

  auto sendTelemetry = [conn, tracer = r.tracer](ebpf::PushPayload& doc) {
    sendEBPFTelemetry([&](const std::string& id, bool ok, const std::string& e) { return conn->Ack(id, ok, e); },
                      tracer, doc);
  };

  // Separate from ctx because a session also ends when the server closes the call, and then the
  // workers must stop while the loop goes on.
  std::stop_source tasks;
  std::stop_callback endTasks(ctx, [&] { tasks.request_stop(); });
  std::vector<std::jthread> workers;
  // Each task has its own thread and waits before its first run. The period is the pause between
  // runs, so a slow run delays the next one and never overlaps it.
  auto every = [&](std::chrono::milliseconds period, std::function<void()> fn) {
    workers.emplace_back([period, fn = std::move(fn), stop = tasks.get_token()] {
      while (sleepFor(stop, period)) fn();
    });
  };
  auto heartbeat = [this, conn] {
    v1::AgentMessage m;
    auto* hb = m.mutable_heartbeat();
    hb->set_unix_time(unixNow());
    // Both totals run since process start and are not reset by a reconnect.
    hb->set_decisions_total(decisionsSent_.load(std::memory_order_relaxed));
    hb->set_blocks_total(blocksSent_.load(std::memory_order_relaxed));
    hb->set_host_info_json(ebpf::ToJSON(ebpf::CollectHostInfo("ebpf")).dump(-1, ' ', false,
                                                                            nlohmann::ordered_json::error_handler_t::replace));
    conn->Send(m);
  };
  // The first heartbeat follows the hello before any telemetry, so the server has the host facts
  // from the start.
  heartbeat();
  every(heartbeatEvery, heartbeat);
  // a WAF agent has no host telemetry to report
  if (host) every(fastEvery, [push, sendTelemetry] {
    ebpf::PushPayload doc;
    push->collectFast(doc);
    // Quiet periods send nothing. Drained counts as content even when the rest is empty: those
    // records have left the tracer's log, and skipping the document would lose them.
    if (doc.Metrics || !doc.Events.empty() || !doc.TraceEvents.empty() || !doc.Enforcement.empty() ||
        !doc.Drained.empty())
      sendTelemetry(doc);
  });
  if (host) every(mediumEvery, [push, sendTelemetry] {
    ebpf::PushPayload doc;
    push->collectMedium(doc);
    sendTelemetry(doc);
  });

  std::string dataDir;
  bool sending = false;
  v1::ServerMessage msg;
  while (stream->Read(&msg)) {
    switch (msg.kind_case()) {
      case v1::ServerMessage::kWelcome: {
        if (welcomed) *welcomed = true;
        log::Printf("[ebpf-grpc] welcome: agent_id={} heartbeat={}s", msg.welcome().agent_id(),
                    msg.welcome().heartbeat_seconds());
        {
          std::lock_guard lock(mu_);
          dataDir = securityDataDir_.empty() ? defaultSecurityDataDir : securityDataDir_;
        }
        // Off the reading thread, so file access and the write do not hold up the next message. It
        // captures nothing of this object, so it may finish after the session.
        std::thread([conn, dataDir] { conn->Ack("secdata:status", true, securityDataStatusJSON(dataDir)); }).detach();
        // decisions go only to a session the server accepted
        if (!sending) {
          sending = true;
          workers.emplace_back([this, conn, stop = tasks.get_token()] { sendDecisions(stop, *conn); });
        }
        break;
      }
      case v1::ServerMessage::kPing: {
        v1::AgentMessage m;
        // The answer to a ping carries the time alone; totals and host facts are left to the
        // periodic heartbeat.
        m.mutable_heartbeat()->set_unix_time(unixNow());
        conn->Send(m);
        break;
      }
      case v1::ServerMessage::kBundle: {
        const auto& b = msg.bundle();
        // An empty bundle is skipped without an acknowledgement.
        if (b.bundle_json().empty()) break;
        if (isWAFBundle(b.bundle_json())) {
          // the proxy applies bundles on a task of its own, one at a time in this order
          auto parsed = ParseBundleJSON(b.bundle_json());
          if (!parsed) {
            log::Printf("[ebpf-grpc] bundle {} refused: {}", b.command_id(), parsed.error().message);
            conn->Ack(b.command_id(), false, parsed.error().message);
            break;
          }
          // Read before the bundle is moved into StoreBundle, since the log line after it still
          // needs the number.
          int64_t generation = parsed->Generation;
          log::Printf("[ebpf-grpc] bundle {} received: generation={} apps={}", b.command_id(), generation,
                      parsed->Apps.size());
          if (!StoreBundle(std::move(*parsed)))
            log::Printf("[ebpf-grpc] bundle {} ignored: generation {} is older than the one in force",
                        b.command_id(), generation);
          // Sent for an outdated bundle too: ok here says that the document was parsed, not that
          // it is in force.
          conn->Ack(b.command_id(), true, "");
          break;
        }
        // Fetched anew for each bundle, so components registered after the session began are
        // reached, unlike the telemetry workers, which keep the set from its start.
        auto now = references();
        reconcileTargets t{now.firewall, now.tracer, now.geo};
        auto report = applyEBPFBundle(t, b.bundle_json());
        if (report && !report->Cut.empty()) {
          std::string joined;
          // Several cut entries travel as one refusal, joined as "a; b".
          for (const auto& c : report->Cut) joined += (joined.empty() ? "" : "; ") + c;
          conn->Ack(b.command_id(), false, joined);
        }
        break;
      }
      case v1::ServerMessage::kSelfUpdate: {
        std::string target = selfUpdateTarget;
        if (target.empty()) {
          auto self = updater::SelfExecutablePath();
          target = self ? *self : std::string();
        }
        // The download may take long, so it runs on a detached thread while reading goes on. The
        // command is copied because the next Read() overwrites msg, and target and delay are
        // copied so that the thread does not need this object.
        std::thread([conn, cmd = msg.self_update(), target, delay = selfUpdateDelay] {
          log::Printf("[ebpf-grpc] self-update requested: version={} url={}", cmd.version(), cmd.download_url());
          auto file = updater::Download(cmd.download_url(), cmd.sha256());
          if (!file) {
            log::Printf("[ebpf-grpc] self-update download failed: {}", file.error().message);
            conn->Ack(cmd.command_id(), false, file.error().message);
            return;
          }
          // Checked after the download, so the fetched file is removed here when there is no path
          // to install it to.
          if (target.empty()) {
            log::Line("[ebpf-grpc] self-update install failed: get executable: unknown");
            conn->Ack(cmd.command_id(), false, "get executable: unknown");
            ::unlink(file->c_str());
            return;
          }
          if (auto st = updater::InstallAndSignal(*file, target, delay); !st) {
            log::Printf("[ebpf-grpc] self-update install failed: {}", st.error().message);
            conn->Ack(cmd.command_id(), false, st.error().message);
            return;
          }
          log::Printf("[ebpf-grpc] self-update installed version={}, signaling restart", cmd.version());
          conn->Ack(cmd.command_id(), true, "");
        }).detach();
        break;
      }
      default:
        break;
    }
  }
  // The stop request comes first, or the joins would wait for ever. Once the workers are gone,
  // unsent_ is free for the next session's sender and the push client can be released.
  tasks.request_stop();
  workers.clear();  // joins
  return finish("");
}

ControlStream& ProcessControlStream() {
  // Built on first use, which the language makes thread-safe, and destroyed at process exit, where
  // the destructor stops a loop that still runs.
  static ControlStream stream;
  return stream;
}

}  // namespace quarn::agent
