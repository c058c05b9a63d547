/*
 * Builds one server-sent event as a single string and hands it over in one Write, whose result is
 * returned; the closing blank line ends the event.
 */
#include "api/sse_frame.h"

#include <string>

#include "net/router.h"

namespace quarn::api {

bool writeSSEFrame(net::BufferedStreamWriter& w, std::string_view event, std::string_view data,
                   std::optional<uint64_t> id) {
  std::string frame;
  frame.reserve(event.size() + data.size() + 40);
  frame.append("event: ").append(event).append("\n");
  if (id) frame.append("id: ").append(std::to_string(*id)).append("\n");
  frame.append("data: ").append(data).append("\n\n");
  return w.Write(frame);
}

}  // namespace quarn::api
