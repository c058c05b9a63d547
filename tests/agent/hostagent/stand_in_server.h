#pragma once
// A control server stand-in on loopback with mutual TLS (certificates from the openssl tool):
// records every agent message of every call and sends what a test queues.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/v1/agent_control.grpc.pb.h"
#include "support/test_certs.h"

namespace quarn::agent::testing {

namespace v1 = quarn::agent::v1;

class StandInServer final : public v1::AgentControl::Service {
 public:
  struct Received {
    int call = 0;
    v1::AgentMessage msg;
  };
  // Ends every call with this status right after its hello when set.
  std::optional<grpc::Status> failAfterHello;
  // Sent at the start of every call.
  std::vector<v1::ServerMessage> onConnect;
  // Ends every call with this status once onConnect is sent.
  std::optional<grpc::Status> endAfterConnect;

  // port 0 picks a free one; a restarted server takes the port of the one it replaces
  explicit StandInServer(const quarn::testing::Certs& certs, int port = 0) {
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = quarn::testing::ReadFile(certs.path("ca.pem"));
    tls.pem_key_cert_pairs.push_back(
        {quarn::testing::ReadFile(certs.path("srv.key")), quarn::testing::ReadFile(certs.path("srv.pem"))});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~StandInServer() override {
    {
      std::lock_guard lock(mu_);
      for (auto* c : live_) c->TryCancel();
    }
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  grpc::Status Stream(grpc::ServerContext* ctx, grpc::ServerReaderWriter<v1::ServerMessage, v1::AgentMessage>* s) override {
    int call;
    {
      std::lock_guard lock(mu_);
      call = ++calls_;
      live_.push_back(ctx);
      writer_ = s;
    }
    auto forget = [&] {
      std::lock_guard lock(mu_);
      std::erase(live_, ctx);
      if (writer_ == s) writer_ = nullptr;
    };
    v1::AgentMessage m;
    bool first = true;
    while (s->Read(&m)) {
      {
        std::lock_guard lock(mu_);
        got_.push_back({call, m});
      }
      cv_.notify_all();
      if (first) {
        first = false;
        if (failAfterHello) {
          forget();
          return *failAfterHello;
        }
        {
          std::lock_guard lock(mu_);
          for (const auto& out : onConnect) s->Write(out);
        }
        if (endAfterConnect) {
          forget();
          return *endAfterConnect;
        }
      }
    }
    forget();
    return grpc::Status::OK;
  }

  // Sends on the newest call; false when none is open.
  bool Send(const v1::ServerMessage& m) {
    std::lock_guard lock(mu_);
    return writer_ && writer_->Write(m);
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits (up to 10 s) until pred holds over what arrived.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(got_); });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::vector<grpc::ServerContext*> live_;
  grpc::ServerReaderWriter<v1::ServerMessage, v1::AgentMessage>* writer_ = nullptr;
  std::vector<Received> got_;
};

inline size_t CountIf(const std::vector<StandInServer::Received>& got,
                      const std::function<bool(const v1::AgentMessage&)>& pred) {
  size_t n = 0;
  for (const auto& r : got) n += pred(r.msg) ? 1 : 0;
  return n;
}

}  // namespace quarn::agent::testing
