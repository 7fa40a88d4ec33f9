// The write lane of a client socket and the writer's choice of what to send
// next; see write_machine.hpp.
#include "qm/ipc/conn/write_machine.hpp"

namespace qm::ipc {

void put_frame(std::string& out, bool text, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t{n} >> shift) & 0xff));
  }
  out.append(payload);
}

std::string close_frame(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(0x88));
  out.push_back(static_cast<char>(2 + reason.size()));
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(reason);
  return out;
}

WireLane::Begin WireLane::begin_own(bool stream_open) const {
  // A stream given up by a cut-off read is no longer open either, but is
  // written here as before, until its bare Close.
  if (!stream_open && !abandoned_) return Begin::later;
  if (closed_bare_) return Begin::failed;
  // A write of the stream's own is under way (a Pong, say, that the socket
  // took in part): ours goes after it, through the stream. A rest of ours
  // comes before anything.
  if (stream_writes_ != 0 || !rest_.empty()) return Begin::later;
  return Begin::now;
}

std::string_view WireLane::frame(std::span<const OutMessage> messages) {
  frame_.clear();
  frame_payload_ = 0;
  for (const OutMessage& message : messages) {
    put_frame(frame_, message.kind == OutMessage::Kind::text, message.data);
    frame_payload_ += message.data.size();
  }
  return frame_;
}

WireLane::AtOnce WireLane::own_sent(std::size_t took) {
  if (took >= frame_.size()) {
    written_ += frame_payload_;
    return AtOnce::written;
  }
  if (took == 0) return AtOnce::later;
  rest_.assign(frame_, took);
  rest_payload_ = frame_payload_;
  holding_ = true;
  return AtOnce::partly;
}

bool WireLane::rest_written(bool ok) {
  rest_.clear();
  if (ok) written_ += rest_payload_;
  rest_payload_ = 0;
  holding_ = false;
  if (!std::exchange(held_, false)) return false;
  ++stream_writes_;
  return true;
}

WireLane::StreamWrite WireLane::stream_begins() {
  if (holding_) {
    held_ = true;
    return StreamWrite::hold;
  }
  ++stream_writes_;
  return StreamWrite::start;
}

void WireLane::stream_ended() {
  if (stream_writes_ > 0) --stream_writes_;
}

bool WireLane::dropped() {
  holding_ = false;
  if (!std::exchange(held_, false)) return false;
  ++stream_writes_;
  return true;
}

WireLane::Route WireLane::route() const {
  if (!abandoned_) return Route::stream;
  return closed_bare_ ? Route::failed : Route::bare;
}

}  // namespace qm::ipc
