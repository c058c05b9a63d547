#pragma once
// The binary framed analysis protocol: 1-byte kind, 4-byte big-endian length, JSON payload.
// Kind 2 carries an analysis request, kind 0x82 a verdict; one verdict answers the request
// before it on the same connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace quarn::agent {

inline constexpr uint8_t kFrameRequest = 0x02;
inline constexpr uint8_t kFrameVerdict = 0x82;
inline constexpr uint32_t kMaxFrameBytes = 10'485'760;

// Header and payload in one buffer, so a frame goes out in a single write.
std::string EncodeFrame(uint8_t kind, std::string_view payload);
// Writes one frame on a socket with a single write call (retrying only partial writes).
Status writeBinaryFrame(int fd, uint8_t kind, std::string_view payload);

// Judges one request document; an error means the analysis could not be done.
using AnalyzePayloadFn = std::function<Result<std::string>(std::string_view payload)>;

// The unix-socket server of the protocol. One thread per connection; frames on a connection
// are handled one after another.
class BinaryServer {
 public:
  ~BinaryServer();

  // buildBinaryListener: removes a stale socket file, listens, sets mode 0660.
  static Result<std::unique_ptr<BinaryServer>> Listen(std::string_view path);
  std::string Endpoint() const { return "unix://" + path_; }

  // Starts accepting. With failOpen off, a request that cannot be judged (too large, analysis
  // failed) is answered with a block verdict instead of letting it through.
  void Serve(AnalyzePayloadFn analyze, bool failOpen);
  // Removes the socket file, closes the listener and the open connections, and joins.
  void Close();

 private:
  BinaryServer() = default;
  void acceptLoop();
  void handleConn(int fd);

  std::string path_;
  int listenFd_ = -1;
  AnalyzePayloadFn analyze_;
  bool failOpen_ = true;
  std::atomic<bool> closing_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::pair<int, std::thread>> conns_;
};

// The protocol's failure verdicts.
std::string FailureVerdict(bool failOpen, std::string_view error);

}  // namespace quarn::agent
