// Protocol 2 requests and replies as text: reading one request frame and
// writing the one reply every request gets.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"

namespace qm::ipc {

// One protocol 2 request.
struct Request {
  // The client's "id": an integer from 0 to 2^53 - 1, kept with the number
  // text the client wrote, echoed unchanged.
  json::Value id;
  // "op" when it is a string, else empty.
  std::string op;
  // A copy of "args" whatever its type (null included), or an empty object
  // when the key is absent.
  json::Value args;
  // The size of the frame it came in: a bound on the work of what it asks
  // to write, whatever the document's size.
  std::size_t bytes = 0;
};

// The largest request id (2^53 - 1, the largest integer every JSON peer
// reads exactly).
inline constexpr std::uint64_t MAX_REQUEST_ID = (std::uint64_t{1} << 53) - 1;

// Reads one text frame as a request. Failures (answered with "id" null):
// "not JSON: {}" with the reader's error, and "`id` must be an integer from
// 0 to 2^53-1" for anything but an object with such an id. Both are
// "invalid_op", not retryable.
boost::system::result<Request, protocol::ErrorBody> read_request(std::string_view text);

// {"id":…,"ok":true,"result":…}
std::string encode_reply(const json::Value& id, const json::Value& result);
// {"error":{…},"id":…,"ok":false}
std::string encode_error_reply(const json::Value& id, const protocol::ErrorBody& error);

}  // namespace qm::ipc
