#pragma once
// One server-sent event frame, written the same way by every live stream of the API.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn::net {
class BufferedStreamWriter;
}

namespace quarn::api {

// "event: <event>\n", "id: <id>\n" when an id is given, "data: <data>\n\n". data must be one
// line (compact JSON). Returns false once the client has gone; the frame leaves at the next flush.
bool writeSSEFrame(net::BufferedStreamWriter& w, std::string_view event, std::string_view data,
                   std::optional<uint64_t> id = std::nullopt);

}  // namespace quarn::api
