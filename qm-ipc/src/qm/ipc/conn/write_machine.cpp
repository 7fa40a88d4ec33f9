// The write lane of a client socket and the writer's choice of what to send
// next; see write_machine.hpp.
#include "qm/ipc/conn/write_machine.hpp"

#include <algorithm>

namespace qm::ipc {

namespace {

// A server frame's header (unmasked).
void put_header(std::string& out, int opcode, bool fin, std::size_t n) {
  // For a final Text frame this gives 0x81: the FIN bit 0x80 joined with opcode 0x1.
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  // The shortest length form that fits is used. A payload of 300 bytes becomes 126, 1, 44 (1 * 256
  // + 44), so the header has 2, 4 or 10 bytes, and framed_size must count the same.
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
}

}  // namespace

void put_frame(std::string& out, bool text, std::string_view payload) {
  put_header(out, text ? 0x1 : 0x2, true, payload.size());
  out.append(payload);
}

// With size 10 and piece 4 the frames carry 4, 4 and 2 bytes, each header takes 2 bytes, and
// `ends` becomes 2, 4, 6.
std::string piece_headers(bool text, std::size_t size, std::size_t piece, std::vector<std::size_t>& ends) {
  ends.clear();
  std::string out;
  out.reserve((size / piece + 1) * 10);
  std::size_t offset = 0;
  // The body runs once even for size 0, which gives the empty message its single frame with FIN
  // set.
  do {
    const std::size_t n = std::min(piece, size - offset);
    put_header(out, offset == 0 ? (text ? 0x1 : 0x2) : 0x0, offset + n == size, n);
    ends.push_back(out.size());
    offset += n;
  } while (offset < size);
  return out;
}

// Size 300 in pieces of 126 gives two full frames with 4-byte headers and one of 48 bytes with a
// 2-byte header: 300 + 8 + 2 = 310. The pool send of a pulled message compares its sent bytes with
// this total.
std::size_t framed_size(std::size_t size, std::size_t piece) {
  const auto header = [](std::size_t n) -> std::size_t { return n < 126 ? 2 : n < 65536 ? 4 : 10; };
  const std::size_t whole = size / piece;
  const std::size_t last = size % piece;
  if (size == 0) return header(0);
  return size + whole * header(piece) + (last != 0 ? header(last) : 0);
}

PulledFrames::PulledFrames(std::shared_ptr<PulledPayload> payload, bool text, std::size_t piece)
    : payload_(std::move(payload)), size_(payload_->size()), text_(text), piece_(piece) {}

bool PulledFrames::next(std::string& frame) {
  // An empty message is one empty frame.
  if (failed_ || (begun_ && offset_ == size_)) return false;
  const std::size_t n = std::min(piece_, size_ - offset_);
  frame.clear();
  put_header(frame, !begun_ ? (text_ ? 0x1 : 0x2) : 0x0, offset_ + n == size_, n);
  const std::size_t header = frame.size();
  frame.resize(header + n);
  // The header is already in `frame` when the payload fails, so after false its content must not
  // be sent.
  if (n != 0 && !payload_->write_next(frame.data() + header, n)) {
    failed_ = true;
    return false;
  }
  begun_ = true;
  offset_ += n;
  return true;
}

std::string close_frame(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(0x88));
  // The length has only this one byte and no extended form, so the reason may be at most 123 bytes
  // (125 less the code's two).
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
  if (stream_writes_ != 0 || !rest_.empty() || own_under_way_) return Begin::later;
  return Begin::now;
}

// The returned view points into `frame_` and lasts until the next call, which own_sent must
// precede because it reads the same buffer.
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
  // Nothing reached the wire, so no rest is kept and the caller may still write the same messages
  // through the stream.
  if (took == 0) return AtOnce::later;
  // If 40 of 100 bytes went out, the last 60 are kept. Their payload counts as written only once
  // rest_written reports success.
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
  // Counted before the caller starts the held write, so that begin_own already answers `later`.
  ++stream_writes_;
  return true;
}

// `rest_` stays empty on this path, so `own_under_way_` is what keeps a second send of ours out,
// while `holding_` stops the stream.
void WireLane::own_begins() {
  own_under_way_ = true;
  holding_ = true;
}

bool WireLane::own_ended(std::optional<std::size_t> payload) {
  own_under_way_ = false;
  if (payload) written_ += *payload;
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

// Clearing `held_` here means a later own_ended or rest_written returns false, so the held write
// is not started twice.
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
