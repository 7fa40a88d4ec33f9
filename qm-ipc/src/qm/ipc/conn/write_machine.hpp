// How the bytes for one client get onto its socket, decided by two small
// state machines that own no socket, thread or clock. The socket
// (ws_socket.cpp) and the connection's writer task (connection.cpp) carry
// out what they decide; tests step them with tables of events.
//
// - `WireLane`: the two writers of one socket. Small messages are framed
//   here and sent at once, without an asynchronous operation (frames of our
//   own); the WebSocket stream writes the frames of larger messages, and a
//   Pong or Close of its own whenever its read meets a Ping or a Close.
//   Neither may cut into the other's frame: a frame of ours begins only
//   while none of the stream's writes is under way, and once the socket
//   took part of a frame of ours, the stream's next write is held until the
//   rest is written.
// - `WriterMachine`: what the connection's writer sends next from its
//   queue: small messages queued together as one batch (in their order, up
//   to SMALL_BATCH_BYTES), a larger one alone, the stalled client's Close,
//   the end after a Close.
//
// Thread safety: none; each belongs to its socket's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::ipc {

// A Text or Binary message up to this size is small: framed by us and sent
// without an asynchronous operation when the socket takes it.
inline constexpr std::size_t SMALL_MESSAGE_BYTES = 16u * 1024;
// Most payload bytes of small messages sent together in one write (no more
// than one small message may have).
inline constexpr std::size_t SMALL_BATCH_BYTES = SMALL_MESSAGE_BYTES;

// The payload of a large message written as it is sent, a piece at a
// time, instead of held whole: what it needs to write the rest is all it
// holds (a reply of 100 MiB written from a text of 10 MB).
//
// Thread safety: one thread at a time; the socket writes the pieces from
// its strand or from the offload pool, one after another. It must own what
// it reads (no document, no lock, no pointer into another's memory).
class PulledPayload {
 public:
  virtual ~PulledPayload() = default;
  // Bytes of the whole payload, fixed before the first is written.
  virtual std::size_t size() const = 0;
  // Writes the next `n` bytes of the payload to `out` (no more than are
  // left). False when it has fewer than its size promised: a fault, after
  // which the message cannot be finished.
  virtual bool write_next(char* out, std::size_t n) = 0;
};

// One message for a client: a Text, a Binary or a Close frame (code and
// reason; the reason must already fit a Close frame, see close_reason.hpp),
// or a Text message whose payload is pulled as it is written.
struct OutMessage {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::string data;  // payload, or the Close frame's reason
  std::uint16_t code = 0;
  // The payload when it is pulled (`data` is empty then). Written once.
  std::shared_ptr<PulledPayload> pulled = nullptr;

  static OutMessage text(std::string s) { return {Kind::text, std::move(s), 0}; }
  static OutMessage binary(std::string s) { return {Kind::binary, std::move(s), 0}; }
  static OutMessage close(std::uint16_t code, std::string reason) { return {Kind::close, std::move(reason), code}; }
  static OutMessage pulled_text(std::shared_ptr<PulledPayload> payload) {
    return {Kind::text, std::string(), 0, std::move(payload)};
  }

  // A Text or Binary message of at most SMALL_MESSAGE_BYTES, held whole.
  bool small() const { return kind != Kind::close && !pulled && data.size() <= SMALL_MESSAGE_BYTES; }

  // Bytes the message puts on the wire besides framing: the data (pulled
  // or held), or the Close frame's reason.
  std::size_t payload_size() const { return pulled ? pulled->size() : data.size(); }
};

// Appends a server frame (unmasked, FIN set) holding a whole Text or Binary
// message.
void put_frame(std::string& out, bool text, std::string_view payload);
// The headers of a message framed here in frames of at most `piece` bytes
// (`piece` > 0): the first Text or Binary, the others continuations, FIN on
// the last; an empty message is one empty frame. `ends` gets where each
// header ends in the returned string; frame i carries the message's bytes
// from i * piece.
std::string piece_headers(bool text, std::size_t size, std::size_t piece, std::vector<std::size_t>& ends);
// Bytes on the wire of a message of `size` framed as piece_headers frames it.
std::size_t framed_size(std::size_t size, std::size_t piece);

// The frames of a pulled message, framed as piece_headers frames it and
// written one at a time: each frame's payload is pulled as the frame is
// made, so that no more than a frame of the message is held.
class PulledFrames {
 public:
  PulledFrames(std::shared_ptr<PulledPayload> payload, bool text, std::size_t piece);
  // Replaces `frame` with the next frame, header and payload. False at the
  // end, or when the payload failed (`failed`).
  bool next(std::string& frame);
  bool failed() const { return failed_; }
  // Payload bytes framed so far.
  std::size_t framed() const { return offset_; }

 private:
  std::shared_ptr<PulledPayload> payload_;
  std::size_t size_;
  bool text_;
  std::size_t piece_;
  std::size_t offset_ = 0;
  bool begun_ = false;
  bool failed_ = false;
};

// A server Close frame: the code, then the reason (already cut to fit).
std::string close_frame(std::uint16_t code, std::string_view reason);

class WireLane {
 public:
  // How a send of frames of our own went: all of it, part of it (the rest
  // is kept and must be written before anything else), nothing for now (the
  // message goes through the stream), or an error.
  enum class AtOnce { written, partly, later, failed };
  // Whether frames of our own may be sent now.
  enum class Begin { now, later, failed };
  // What becomes of a write the stream begins.
  enum class StreamWrite { start, hold };
  // How a Text or Binary message not sent at once is written: by the
  // stream, framed here onto the bare socket (the stream gave up after a
  // read cut off mid-message), or not at all (the bare Close went out).
  enum class Route { stream, bare, failed };

  // Frames of our own may begin: `stream_open` is false once the stream
  // read or sent a Close (its own write answers then: it refuses data after
  // the Close).
  Begin begin_own(bool stream_open) const;
  // Frames `messages` (each Text or Binary) back to back; the bytes to send.
  std::string_view frame(std::span<const OutMessage> messages);
  // The socket took `took` bytes of the frames (0: it was full).
  AtOnce own_sent(std::size_t took);
  // Frames of ours the socket took in part: the rest to write next.
  bool has_rest() const { return !rest_.empty(); }
  std::string_view rest() const { return rest_; }
  // The rest is written (`ok`) or failed. True when a stream write that was
  // held starts now (it counts as under way from here).
  bool rest_written(bool ok);

  // A large message framed here goes out by an asynchronous send (from the
  // offload pool, in as few hops as the socket allows), begun when
  // `begin_own` says `now`: until it ends, the stream's writes are held and
  // nothing else of ours begins. True from `own_ended` when a held stream
  // write starts now. `payload`: the bytes written, when it was all written.
  void own_begins();
  bool own_ended(std::optional<std::size_t> payload);

  // The stream begins a write (a frame of a large message, a Pong, a
  // Close): it starts now (counted as under way), or is held until the rest
  // of a frame of ours, or a message of ours, is written. The stream writes
  // one at a time, so at most one is held.
  StreamWrite stream_begins();
  void stream_ended();
  bool stream_writing() const { return stream_writes_ != 0; }
  bool holding() const { return holding_; }

  // The socket is dropped: a held stream write starts now (true), to fail
  // at once, and nothing is held from here.
  bool dropped();

  // Payload bytes of a piece of a message written by the stream or on the
  // bare socket.
  void piece_written(std::size_t payload) { written_ += payload; }
  // Payload bytes of Text and Binary messages written so far.
  std::uint64_t written() const { return written_; }

  // A read was cut off mid-message: the stream refuses every operation from
  // here, and what is still written goes onto the bare socket.
  void read_abandoned() { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }
  Route route() const;
  // The bare Close is about to be written: false when it was already.
  bool begin_bare_close() { return !std::exchange(closed_bare_, true); }

 private:
  std::string frame_;  // frames of our own being sent
  std::size_t frame_payload_ = 0;
  std::string rest_;  // what the socket did not take of them
  std::size_t rest_payload_ = 0;
  int stream_writes_ = 0;
  bool own_under_way_ = false;
  bool holding_ = false;
  bool held_ = false;
  std::uint64_t written_ = 0;
  bool abandoned_ = false;
  bool closed_bare_ = false;
};

class WriterMachine {
 public:
  enum class Act {
    write_small,    // write `batch()` (small messages) together
    write_one,      // write `batch()[0]` alone
    close_stalled,  // drop the queue, write the stalled client's Close, end
  };
  struct Step {
    Act act;
    // The first message over LARGE_MESSAGE_BYTES: raise the socket's send
    // buffer before writing it.
    bool raise_send_buffer = false;
  };

  // `large_bytes`: a message over it raises the send buffer, once (0: never).
  explicit WriterMachine(std::size_t large_bytes) : large_bytes_(large_bytes) {}

  // The message that ended the last batch without joining it: the writer
  // takes it before waiting on its queue.
  std::optional<OutMessage> take_held() { return std::exchange(held_, std::nullopt); }

  // What to do with `first`, taken from the queue; `more()` gives the
  // queue's next message without waiting (nullopt: none now) for a batch.
  template <class More>
  Step next(OutMessage first, bool stalled, More&& more) {
    batch_.clear();
    if (stalled) {
      // The queued messages are dropped, so that producers stop waiting.
      return {Act::close_stalled, false};
    }
    Step step{first.small() ? Act::write_small : Act::write_one, false};
    if (large_bytes_ != 0 && first.payload_size() > large_bytes_) {
      step.raise_send_buffer = true;
      large_bytes_ = 0;
    }
    std::size_t bytes = first.payload_size();
    batch_.push_back(std::move(first));
    if (step.act != Act::write_small) return step;
    while (bytes < SMALL_BATCH_BYTES) {
      std::optional<OutMessage> next = more();
      if (!next) break;
      if (!next->small() || bytes + next->payload_size() > SMALL_BATCH_BYTES) {
        held_ = std::move(next);
        break;
      }
      bytes += next->payload_size();
      batch_.push_back(std::move(*next));
    }
    return step;
  }

  // The messages of the step; the writer may move their buffers out once
  // they are written.
  std::span<OutMessage> batch() { return batch_; }
  // Whether the writer ends once the step is written (it wrote a Close).
  bool ends_after() const { return batch_.size() == 1 && batch_[0].kind == OutMessage::Kind::close; }

 private:
  std::size_t large_bytes_;
  std::vector<OutMessage> batch_;
  std::optional<OutMessage> held_;
};

}  // namespace qm::ipc
