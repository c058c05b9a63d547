#include "agentserver/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "agent/v1/agent_control.grpc.pb.h"
#include "agent_control_service.h"
#include "agentserver/hello.h"
#include "agentserver/task_pool.h"
#include "agentserver/unix_time.h"
#include "common/log.h"
#include "common/thread_pool.h"
#include "domain/deadline.h"
#include "repository/repository.h"

namespace quarn::agentserver {

using agent::v1::AgentMessage;
using agent::v1::ServerMessage;

namespace {

constexpr size_t kMaxMessageBytes = 8 << 20;
constexpr uint32_t kHeartbeatSeconds = 30;
// Each storage step of a Hello check.
constexpr std::chrono::seconds kHelloStepLimit{3};
// How long a stopping server keeps trying to store the decisions it still holds.
constexpr std::chrono::seconds kDecisionGrace{10};

std::string goQuoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

// Cancels one session's call from outside (revocation).
struct Server::cancelHook {
  std::function<void()> cancel;
};

// One control stream. Reactions only hand work to the session pool; each step runs there, one
// at a time per session, and starts the next read when it is done, so messages are handled in
// order and a slow step holds back only its own agent.
class session final : public ::grpc::ServerBidiReactor<AgentMessage, ServerMessage>,
                      public std::enable_shared_from_this<session> {
 public:
  using clock = std::chrono::steady_clock;

  session(Server& srv, ::grpc::CallbackServerContext* ctx) : srv_(srv), ctx_(ctx) {}

  void Start() {
    self_ = shared_from_this();
    srv_.trackLive(self_);
    auto me = self_;
    submit([me] { me->authenticate(); });
  }

  void OnReadDone(bool ok) override {
    // A decision whose every lookup answers from memory is handled here, on gRPC's thread: a
    // hand-over to the pool and back for each message would cap one agent's stream at a few
    // thousand decisions a second. Anything that may wait for the database goes to the pool.
    if (ok && handle_ && in_.kind_case() == AgentMessage::kDecision &&
        srv_.decisionLookupsCached(projectID_, handle_->agentName, in_.decision()))
      return received(true);
    auto me = shared_from_this();
    submit([me, ok] { me->received(ok); });
  }

  // The message at the head of the outbox went out (or the stream broke): the next one starts
  // from here, or the deferred Finish once nothing is in flight.
  void OnWriteDone(bool ok) override {
    const ServerMessage* next = nullptr;
    bool finishNow = false;
    {
      std::lock_guard lock(stateMu_);
      queuedBytes_ -= outbox_.front().bytes;
      outbox_.pop_front();
      if (!ok) {
        closed_ = true;  // nothing more goes out on a broken stream
        outbox_.clear();
        queuedBytes_ = 0;
      }
      // what was queued before the session ended still goes out, then the deferred Finish
      if (!outbox_.empty()) {
        next = &outbox_.front().message;
        writeSince_.store(clock::now().time_since_epoch().count());
      } else {
        writing_ = false;
        writeSince_.store(0);
        finishNow = finishWanted_ && !finishCalled_;
        if (finishNow) finishCalled_ = true;
      }
    }
    if (next) StartWrite(next);
    else if (finishNow) Finish(finishStatus_);
  }

  void OnCancel() override {
    stop_.request_stop();
    resume();  // the read it starts fails, which ends the session
  }

  void OnDone() override {
    {
      std::lock_guard lock(stateMu_);
      closed_ = true;
    }
    stop_.request_stop();
    srv_.forgetLive(this);
    self_.reset();
  }

  // Queues one message behind those already queued and returns: messages go out one at a
  // time, in order, each started when the one before it is written. No caller waits for the
  // agent; one that stops reading is closed by the write deadline (Server::watchWrites).
  Status send(const ServerMessage& m) {
    const ServerMessage* start = nullptr;
    {
      std::lock_guard lock(stateMu_);
      if (closed_) return Fail("stream closed");
      size_t bytes = m.ByteSizeLong();
      if (!outbox_.empty() && queuedBytes_ + bytes > kMaxQueuedBytes) return Fail("send queue full");
      outbox_.push_back({m, bytes});
      queuedBytes_ += bytes;
      if (!writing_) {
        writing_ = true;
        writeSince_.store(clock::now().time_since_epoch().count());
        start = &outbox_.front().message;  // stays in place until its write is done
      }
    }
    if (start) StartWrite(start);
    return {};
  }

  // Whether the write in flight has waited longer than `limit` for the agent.
  bool writeOverdue(clock::time_point now, clock::duration limit) const {
    auto since = writeSince_.load();
    return since != 0 && now - clock::time_point(clock::duration(since)) > limit;
  }

  void cancel() { ctx_->TryCancel(); }
  // True the first time only: the one log line of a session closed for its deadline.
  bool firstDeadlineMiss() { return !deadlineMissed_.exchange(true); }
  std::string name() {
    std::lock_guard lock(stateMu_);
    return agentName_;
  }

  // Reads again after a hold; once only, and never once the call is finishing. A stream that is
  // merely broken (or cancelled) reads again too: that read fails and ends the session.
  void resume() {
    {
      std::lock_guard lock(stateMu_);
      if (!held_ || finishCalled_ || finishWanted_) return;
      held_ = false;
    }
    StartRead(&in_);
  }

 private:
  void submit(std::function<void()> step) {
    if (!srv_.sessionPool_->Submit(std::move(step))) end(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "stopping"));
  }

  // Finishes the call once; what is queued is written first (the write deadline still holds).
  void end(::grpc::Status status) {
    if (handle_) {
      srv_.removeStream(handle_);
      handle_.reset();
    }
    {
      std::lock_guard lock(stateMu_);
      if (finishCalled_ || finishWanted_) return;
      closed_ = true;
      if (writing_) {
        finishWanted_ = true;
        finishStatus_ = std::move(status);
        return;
      }
      finishCalled_ = true;
    }
    Finish(std::move(status));
  }

  void authenticate() {
    auto fail = [&](const char* msg) { end(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, msg)); };
    if (ctx_->peer().empty()) return fail("no peer info");
    auto auth = ctx_->auth_context();
    if (!auth) return fail("non-TLS connection");
    auto kind = auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
    std::string security = kind.empty() ? "" : std::string(kind.front().data(), kind.front().size());
    if (security != GRPC_SSL_TRANSPORT_SECURITY_TYPE && security != GRPC_TLS_TRANSPORT_SECURITY_TYPE)
      return fail("non-TLS connection");
    auto pem = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
    if (pem.empty()) return fail("client cert required");
    fingerprint_ = repository::FingerprintFromPEM(std::string(pem.front().data(), pem.front().size()));
    if (fingerprint_.empty()) return fail("client cert required");
    if (!srv_.repo_) return end(::grpc::Status(::grpc::StatusCode::INTERNAL, "server not initialized"));
    auto cred = srv_.repo_->AgentGRPC.LookupAgentCredentialByFingerprint(domain::Context{stop_.get_token()},
                                                                         fingerprint_);
    if (!cred) {
      auto msg = "unknown client cert: " + fingerprint_.substr(0, 16);
      return end(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, msg));
    }
    projectID_ = cred->ProjectID;
    credentialID_ = cred->ID;
    if (projectID_.empty() || credentialID_.empty())
      return end(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "missing project context"));
    std::weak_ptr<session> weak = shared_from_this();
    cancelHook_ = std::make_shared<Server::cancelHook>();
    cancelHook_->cancel = [weak] {
      if (auto s = weak.lock()) s->cancel();
    };
    srv_.trackOpen(credentialID_, cancelHook_);
    StartRead(&in_);
  }

  void received(bool ok) {
    if (!ok) return readFailed();
    if (!hello_) {
      if (in_.kind_case() != AgentMessage::kHello)
        return end(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "first message must be Hello"));
      hello_ = true;
      // A key may cost a derivation: the check waits for its turn without a session thread.
      // Nothing else of the session runs meanwhile (no read is outstanding).
      if (hasHostKey(in_.hello())) {
        auto me = shared_from_this();
        if (!srv_.helloPool_->Submit([me] { me->checkHello(true); }))
          end(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "stopping"));
        return;
      }
      return checkHello(false);
    }
    handle(in_);
    readNext();
  }

  void readNext() {
    in_.Clear();
    if (holdForDecisions()) return;
    StartRead(&in_);
  }

  static bool hasHostKey(const agent::v1::Hello& h) {
    return h.host_key().find_first_not_of(" \t\r\n\v\f") != std::string::npos;
  }

  // On the Hello queue (queued) or the session's step. The session goes on on its own step.
  void checkHello(bool queued) {
    // an agent that left, or a server stopping, while the check waited costs no derivation
    if (stop_.stop_requested())
      return end(::grpc::Status(::grpc::StatusCode::CANCELLED, "session ended before its Hello was checked"));
    auto step = [stop = stop_.get_token()] { return domain::Within(kHelloStepLimit, stop); };
    auto checked = srv_.CheckHello ? srv_.CheckHello(step, projectID_, in_.hello())
                                   : ValidateHello(srv_.repo_.get(), step, projectID_, in_.hello(),
                                                   [this](auto limit, auto fn) { srv_.background(limit, std::move(fn)); });
    if (!queued) return welcome(std::move(checked));
    auto me = shared_from_this();
    submit([me, checked = std::move(checked)]() mutable { me->welcome(std::move(checked)); });
  }

  // After a decision that found the decision log's queue full, the next read waits until the
  // queue has room: the agent's stream then waits in gRPC's flow control and in the agent's own
  // queue, which keeps the newest decisions.
  bool holdForDecisions() {
    if (!decisionSeen_) return false;
    decisionSeen_ = false;
    if (!srv_.decisionsFull()) return false;
    {
      std::lock_guard lock(stateMu_);
      if (finishCalled_ || finishWanted_) return false;
      held_ = true;
    }
    auto me = shared_from_this();
    srv_.whenDecisionRoom([me] { me->resume(); });
    return true;
  }

  void readFailed() {
    if (ctx_->IsCancelled() || stop_.stop_requested()) return end(::grpc::Status::OK);
    // the agent closed its sending side
    log::Printf("[agentserver] recv error project={}: EOF", projectID_);
    end(::grpc::Status::OK);
  }

  void welcome(tl::expected<HelloResult, HelloError> checked) {
    const auto& h = in_.hello();
    if (!checked) {
      log::Printf("[agentserver] hello rejected project={} name={}: {}", projectID_, goQuoted(h.agent_name()),
                  checked.error().message);
      return end(::grpc::Status(static_cast<::grpc::StatusCode>(checked.error().code), checked.error().message));
    }
    srv_.cacheAgentID(projectID_, checked->agentName, checked->cacheID);

    auto now = unixSeconds();
    ServerMessage w;
    w.mutable_welcome()->set_agent_id(credentialID_);
    w.mutable_welcome()->set_server_time_unix(now);
    w.mutable_welcome()->set_heartbeat_seconds(kHeartbeatSeconds);
    // queued: a Welcome that cannot be written breaks the stream, and its read ends the session
    if (auto st = send(w); !st) return end(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, st.error().message));
    if (checked->kind == "waf" && srv_.loader_) {
      auto b = srv_.loader_->LoadBundle(domain::Context{stop_.get_token()}, projectID_, checked->agentName);
      if (!b) {
        log::Printf("[agentserver] bundle load for project={} failed: {}", projectID_, b.error().message);
      } else if (!b->JSON.empty()) {
        ServerMessage m;
        m.mutable_bundle()->set_command_id("init-" + std::to_string(now));
        m.mutable_bundle()->set_generation(b->Generation);
        m.mutable_bundle()->set_bundle_json(b->JSON);
        (void)send(m);
      }
    }

    auto handle = std::make_shared<StreamHandle>();
    handle->projectID = projectID_;
    handle->credentialID = credentialID_;
    handle->agentName = checked->agentName;
    handle->hostname = h.hostname();
    handle->agentVersion = h.agent_version();
    handle->connectedAt = std::chrono::system_clock::now();
    handle->agentKind = checked->kind;
    {
      std::lock_guard lock(stateMu_);
      agentName_ = checked->agentName;
    }
    handle->ebpfAgentID = checked->agentID;
    handle->hostID = checked->hostID;
    std::weak_ptr<session> weak = shared_from_this();
    handle->send = [weak](const ServerMessage& m) -> Status {
      auto s = weak.lock();
      if (!s) return Fail("stream closed");
      return s->send(m);
    };
    handle_ = handle;
    srv_.registerStream(handle);
    log::Printf("[agentserver] agent connected: project={} kind={} credential={} name={} host={}", projectID_,
                checked->kind, credentialID_, goQuoted(h.agent_name()), goQuoted(h.hostname()));

    if (checked->kind == "host" && !checked->agentID.empty()) {
      auto agentID = checked->agentID;
      auto project = projectID_;
      Server* srv = &srv_;
      srv_.background(std::chrono::seconds(5), [srv, agentID, project](const domain::Context& c) {
        auto state = srv->repo_->EBPF.GetDesiredState(c, agentID);
        if (!state.Err && state.Document.size() > 2) srv->SendEBPFStateViaGRPC(agentID, project, state.Document);
        // An agent that restarted enforces nothing until it has its policies again. With none
        // stored there is nothing to restore, and the stream stays as quiet as before.
        auto policies = srv->repo_->EBPF.ListTracePoliciesByAgent(c, agentID);
        if (policies && std::any_of(policies->begin(), policies->end(), [](const auto& p) { return p.PolicyID.has_value(); }))
          srv->PushTracePoliciesViaGRPC(agentID, project);
      });
    }
    liveness();
    readNext();
  }

  void liveness() {
    if (!handle_->ebpfAgentID.empty()) {
      auto id = handle_->ebpfAgentID;
      Server* srv = &srv_;
      srv_.background(std::chrono::seconds(3),
                      [srv, id](const domain::Context& c) { (void)srv->repo_->EBPF.TouchAgentLastSeen(c, id); });
    } else {
      srv_.touchAgentLastSeen(projectID_, handle_->agentName);
    }
    if (!handle_->hostID.empty()) {
      auto id = handle_->hostID;
      Server* srv = &srv_;
      srv_.background(std::chrono::seconds(3),
                      [srv, id](const domain::Context& c) { (void)srv->repo_->Host.TouchHeartbeat(c, id); });
    }
  }

  void handle(AgentMessage& m) {
    switch (m.kind_case()) {
      case AgentMessage::kHeartbeat:
        liveness();
        if (!m.heartbeat().host_info_json().empty())
          srv_.storeAgentHostInfo(projectID_, handle_->agentName, m.heartbeat().host_info_json());
        break;
      case AgentMessage::kDecision: {
        decisionSeen_ = true;
        // taken from the message, which is cleared for the next read anyway
        auto event = std::make_shared<agent::v1::WAFDecisionEvent>();
        event->Swap(m.mutable_decision());
        if (srv_.OnDecision) {
          srv_.OnDecision(*handle_, std::move(event));
        } else if (srv_.broker_) {
          srv_.broker_->Publish(projectID_, std::move(event));
        }
        break;
      }
      case AgentMessage::kAck:
        ack(m.ack());
        break;
      default:  // a second Hello
        break;
    }
  }

  void ack(const agent::v1::CommandAck& a) {
    if (a.command_id() == "ebpf:telemetry") {
      if (handle_->agentKind != "host" || !srv_.EBPFIngest || a.error().empty()) return;
      auto st = srv_.EBPFIngest(domain::Within(std::chrono::seconds(5), stop_.get_token()), handle_->ebpfAgentID,
                                handle_->hostID, a.error());
      if (!st) log::Printf("[agentserver] ebpf ingest error agent={}: {}", handle_->ebpfAgentID, st.error().message);
      return;
    }
    if (a.command_id() == "secdata:status" && !a.error().empty()) {
      auto j = nlohmann::json::parse(a.error(), nullptr, false);
      if (j.is_discarded() || !j.is_object()) return;
      ComponentReport report;
      try {
        for (const auto& [name, v] : j.items()) {
          if (!v.is_object()) return;
          AgentComponentInfo info;
          info.exists = v.value("exists", false);
          info.size_bytes = v.value("size_bytes", int64_t{0});
          info.modified_at = v.value("modified_at", std::string());
          info.path = v.value("path", std::string());
          report[name] = std::move(info);
        }
      } catch (const nlohmann::json::exception&) {
        return;  // a member of the wrong type: the report is dropped like any malformed one
      }
      srv_.setAgentComponentStatus(credentialID_, report);
      std::string names;
      for (const auto& [name, info] : report)
        names += (names.empty() ? "" : " ") + name + ":" + (info.exists ? "present" : "missing");
      log::Printf("[agentserver] agent {} reported component status: map[{}]", goQuoted(handle_->agentName), names);
    }
  }

  Server& srv_;
  ::grpc::CallbackServerContext* ctx_;
  std::shared_ptr<session> self_;  // released in OnDone
  std::stop_source stop_;

  // A session's queue holds at most this much (and always one message, however large).
  static constexpr size_t kMaxQueuedBytes = 64 << 20;
  struct queued {
    ServerMessage message;
    size_t bytes;
  };
  std::mutex stateMu_;
  std::deque<queued> outbox_;  // the head is being written while writing_
  size_t queuedBytes_ = 0;
  std::atomic<clock::rep> writeSince_{0};  // start of the write in flight; 0: none
  std::atomic<bool> deadlineMissed_{false};
  std::string agentName_;
  bool writing_ = false;
  bool closed_ = false;
  bool held_ = false;  // no read outstanding until resume()
  bool finishWanted_ = false;
  bool finishCalled_ = false;
  ::grpc::Status finishStatus_;

  AgentMessage in_;
  bool hello_ = false;
  bool decisionSeen_ = false;
  std::string fingerprint_, projectID_, credentialID_;
  StreamHandlePtr handle_;
  std::shared_ptr<Server::cancelHook> cancelHook_;
};

namespace {

class controlService final : public agent::v1::AgentControl::CallbackService {
 public:
  explicit controlService(Server& srv) : srv_(srv) {}
  ::grpc::ServerBidiReactor<AgentMessage, ServerMessage>* Stream(::grpc::CallbackServerContext* ctx) override {
    auto s = std::make_shared<session>(srv_, ctx);
    s->Start();
    return s.get();
  }

 private:
  Server& srv_;
};

}  // namespace

Server::Server(std::shared_ptr<repository::Repository> repo, std::shared_ptr<BundleLoader> loader,
               std::shared_ptr<DecisionBroker> broker, std::shared_ptr<BlockWindowStore> blockWindow,
               ServerOptions options)
    : repo_(std::move(repo)),
      loader_(std::move(loader)),
      broker_(std::move(broker)),
      blockWindow_(std::move(blockWindow)),
      options_(options),
      sessionPool_(std::make_unique<TaskPool>(options.SessionThreads, 0)),
      storagePool_(std::make_unique<TaskPool>(options.StorageThreads, options.StorageQueue)),
      // unbounded: each session queues one check at most
      helloPool_(std::make_unique<TaskPool>(options.HelloChecks ? options.HelloChecks : common::UsableCPUs(), 0)),
      writeWatch_([this](std::stop_token stop) { watchWrites(stop); }) {
  if (repo_) {
    decisions_ = std::make_unique<DecisionWriter>(
        [repo = repo_](const domain::Context& c, repository::DecisionRowIter first, repository::DecisionRowIter last) {
          return repo->WAF.InsertDecisionRows(c, first, last);
        },
        options.Decisions);
  }
}

Server::~Server() {
  if (decisions_) decisions_->Close(kDecisionGrace);
}

void Server::trackLive(const std::shared_ptr<session>& s) {
  std::lock_guard lock(liveMu_);
  live_[s.get()] = s;
}

void Server::forgetLive(const session* s) {
  std::lock_guard lock(liveMu_);
  live_.erase(s);
}

void Server::watchWrites(std::stop_token stop) {
  auto limit = std::chrono::duration_cast<session::clock::duration>(options_.WriteDeadline);
  auto step = std::clamp<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.WriteDeadline) / 4, std::chrono::milliseconds(10),
      std::chrono::seconds(1));
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, step, [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::vector<std::shared_ptr<session>> overdue;
    auto now = session::clock::now();
    {
      std::lock_guard lock(liveMu_);
      for (const auto& [_, weak] : live_)
        if (auto s = weak.lock(); s && s->writeOverdue(now, limit)) overdue.push_back(std::move(s));
    }
    // Cancelling ends the write in flight and the read with it; the session then leaves the
    // registry as on any other end. The other sessions' writes never waited for this one.
    for (const auto& s : overdue) {
      if (s->firstDeadlineMiss())
        log::Printf("[agentserver] write deadline missed agent={}: stream closed", goQuoted(s->name()));
      s->cancel();
    }
  }
}

Status Server::ListenAndServe(const domain::Context& ctx, const std::string& address, const TLSSettings& tls) {
  namespace gx = ::grpc::experimental;
  auto caFile = std::make_shared<CertProvider>(TLSCertificate{tls.ClientCAPEM, "", {}});
  auto watcher = std::make_shared<gx::FileWatcherCertificateProvider>(
      tls.Certs->Path(), tls.Certs->Path(), caFile->Path(), static_cast<unsigned int>(tls.Refresh.count()));
  gx::TlsServerCredentialsOptions opts(watcher);
  opts.watch_root_certs();
  opts.watch_identity_key_cert_pairs();
  opts.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);

  controlService service(*this);
  ::grpc::ServerBuilder builder;
  int port = 0;
  // ":9090" means every interface, as for the HTTP listener
  std::string listen = address.starts_with(":") ? "[::]" + address : address;
  builder.AddListeningPort(listen, gx::TlsServerCredentials(opts), &port);
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageBytes));
  agent::v1::RegisterAgentControlServer(builder, &service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return Fail(fmt::format("agentserver listen {}: cannot bind", address));
  boundPort_ = port;
  log::Printf("agent gRPC mTLS listening on {}", address);

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx.stop, [] { return false; });
  lock.unlock();
  server->Shutdown(std::chrono::system_clock::now() + options_.StopGrace);
  server->Wait();
  boundPort_ = 0;
  return {};
}

void Server::registerStream(const StreamHandlePtr& h) {
  std::unique_lock lock(mu_);
  streams_[h->credentialID] = h;
}

void Server::trackOpen(const std::string& credentialID, const std::shared_ptr<cancelHook>& hook) {
  std::lock_guard lock(openMu_);
  auto& hooks = open_[credentialID];
  std::erase_if(hooks, [](const auto& w) { return w.expired(); });
  hooks.push_back(hook);
}

void Server::removeStream(const StreamHandlePtr& h) {
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    auto it = streams_.find(h->credentialID);
    if (it != streams_.end() && it->second == h) {
      streams_.erase(it);
      removed = true;
    }
  }
  // a newer session of the credential keeps its report
  if (removed) clearAgentComponentStatus(h->credentialID);
}

std::vector<StreamHandlePtr> Server::registered() const {
  std::shared_lock lock(mu_);
  std::vector<StreamHandlePtr> out;
  out.reserve(streams_.size());
  for (const auto& [_, h] : streams_) out.push_back(h);
  return out;
}

void Server::ForEachStream(const std::function<void(const StreamHandle&)>& fn) const {
  for (const auto& h : registered()) fn(*h);
}

size_t Server::StreamCount() const {
  std::shared_lock lock(mu_);
  return streams_.size();
}

size_t Server::EndCredentialStreams(const std::string& credentialID) {
  std::vector<std::shared_ptr<cancelHook>> hooks;
  {
    std::lock_guard lock(openMu_);
    auto it = open_.find(credentialID);
    if (it == open_.end()) return 0;
    for (const auto& w : it->second)
      if (auto h = w.lock()) hooks.push_back(std::move(h));
    open_.erase(it);
  }
  for (const auto& h : hooks) h->cancel();
  return hooks.size();
}

void Server::cacheAgentID(const std::string& projectID, const std::string& name, const std::string& id) {
  if (id.empty()) return;
  std::unique_lock lock(agentIDMu_);
  agentIDCache_[projectID + "|" + name] = id;
}

std::string Server::resolveAgentID(const std::string& projectID, const std::string& agentName) {
  if (projectID.empty() || agentName.empty() || !repo_) return {};
  {
    std::shared_lock lock(agentIDMu_);
    if (auto it = agentIDCache_.find(projectID + "|" + agentName); it != agentIDCache_.end() && !it->second.empty())
      return it->second;
  }
  auto id = repo_->EBPF.LookupAgentIDByName(domain::Within(std::chrono::seconds(2)), projectID, agentName);
  if (!id || id->empty()) return {};
  cacheAgentID(projectID, agentName, *id);
  return *id;
}

void Server::setAgentComponentStatus(const std::string& credentialID, ComponentReport components) {
  std::unique_lock lock(agentCompMu_);
  agentCompStatus_[credentialID] = std::move(components);
}

void Server::clearAgentComponentStatus(const std::string& credentialID) {
  std::unique_lock lock(agentCompMu_);
  agentCompStatus_.erase(credentialID);
}

std::map<std::string, ComponentReport> Server::agentComponentStatus() const {
  std::shared_lock lock(agentCompMu_);
  return agentCompStatus_;
}

bool Server::background(std::chrono::seconds limit, std::function<void(const domain::Context&)> fn) {
  if (storagePool_->Submit([limit, fn = std::move(fn)] { fn(domain::Within(limit)); })) return true;
  log::Line("[agentserver] storage queue full: background update dropped");
  return false;
}

bool Server::decisionsFull() const { return decisions_ && decisions_->Full(); }

void Server::whenDecisionRoom(std::function<void()> resume) {
  if (decisions_) decisions_->WhenRoom(std::move(resume));
  else resume();
}

std::optional<DecisionWriter::Stats> Server::DecisionStats() const {
  if (!decisions_) return std::nullopt;
  return decisions_->GetStats();
}

void Server::touchAgentLastSeen(const std::string& projectID, const std::string& agentName) {
  if (!repo_ || projectID.empty() || agentName.empty()) return;
  auto repo = repo_;
  background(std::chrono::seconds(3), [repo, projectID, agentName](const domain::Context& c) {
    if (auto st = repo->EBPF.TouchAgentLastSeenByName(c, projectID, agentName); !st)
      log::Printf("[agentserver] touch last_seen failed project={} name={}: {}", projectID, goQuoted(agentName),
                  st.error().message);
  });
}

void Server::storeAgentHostInfo(const std::string& projectID, const std::string& agentName,
                                const std::string& hostInfo) {
  if (!repo_ || hostInfo.empty()) return;
  auto agentID = resolveAgentID(projectID, agentName);
  if (agentID.empty()) return;
  auto repo = repo_;
  background(std::chrono::seconds(5), [repo, agentID, hostInfo](const domain::Context& c) {
    auto row = ParseHostInfo(hostInfo);
    if (!row) {
      log::Printf("[agentserver] decode host_info_json: {}", row.error().message);
      return;
    }
    if (auto st = repo->EBPF.UpdateAgentHostInfo(c, agentID, *row); !st)
      log::Printf("[agentserver] update host_info agent={}: {}", agentID, st.error().message);
  });
}

}  // namespace quarn::agentserver
