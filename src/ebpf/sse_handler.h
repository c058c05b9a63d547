#pragma once
// The live event stream at "/api/ebpf/stream": every second the firewall's and the tracer's
// newest data as server-sent events on named channels. It sits behind the agent's gate like
// the rest of "/api/ebpf", and it names no origin that may read it: a web page opened on the
// host must not see live commands and file events.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace quarn::ebpf {

class Manager;
class TraceManager;
class StreamSource;

// The stream's clock: Wait returns at the next tick, false once no tick will come.
class StreamTicker {
 public:
  virtual ~StreamTicker() = default;
  virtual bool Wait() = 0;
};
using TickerFactory = std::function<std::unique_ptr<StreamTicker>()>;
// One tick a second, the first a second after it was made.
std::unique_ptr<StreamTicker> NewSecondTicker();

enum StreamChannel : uint32_t {
  ChannelMetrics = 1u << 0,
  ChannelEvents = 1u << 1,
  ChannelConnections = 1u << 2,
  ChannelBandwidth = 1u << 3,
  ChannelStatus = 1u << 4,
  ChannelTrace = 1u << 5,
  ChannelStats = 1u << 6,
  ChannelEnforcement = 1u << 7,
};
// The channel names of a "channels" value split at ",", lower-cased and trimmed; 0 when none.
uint32_t parseChannels(std::string_view value);
// The names of the channels in the set, in the order above.
std::vector<std::string> ChannelNames(uint32_t set);

class SSEHandler {
 public:
  // Either manager may be absent; ticker defaults to NewSecondTicker.
  SSEHandler(quarn::ebpf::Manager* manager, TraceManager* trace, TickerFactory ticker = nullptr);
  // Frames read from source instead of the managers.
  SSEHandler(std::shared_ptr<StreamSource> source, TickerFactory ticker);

  // Takes exactly the path "/api/ebpf/stream".
  bool Handle(net::HttpRequest& req, net::HttpResponse& resp) const;

 private:
  std::shared_ptr<StreamSource> source_;
  TickerFactory ticker_;
};

}  // namespace quarn::ebpf
