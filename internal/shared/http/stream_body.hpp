#pragma once
// An answer whose body is sent piece by piece as it is produced, for as long as the producer or the
// peer wants (a stream of events). The handler hands one to Ctx::Stream; the connection then sends
// the head without a length and with "Connection: close", and writes each queued piece in turn.
// Pieces come from any thread and never wait for the peer: the queue is bounded, and a piece that
// would take it beyond its bound cuts the stream off (a reader too slow to keep up is dropped).

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace taviro::shared::http {

class StreamBody {
  public:
    using Piece = std::shared_ptr<const std::string>;

    explicit StreamBody(size_t queueLimit) : limit_(queueLimit) {}
    StreamBody(const StreamBody&) = delete;
    StreamBody& operator=(const StreamBody&) = delete;

    // Queues a piece to be sent. False when the stream has ended, or when the piece does not fit in
    // what the queue may still hold: then the stream is cut off at once, its queue dropped.
    bool Push(Piece piece);
    bool Push(std::string piece) { return Push(std::make_shared<const std::string>(std::move(piece))); }
    // Ends the stream: what is queued is still sent, then the connection closes.
    void End();
    // Whether the stream has ended (by End, by being cut off, or by its connection closing).
    [[nodiscard]] bool Ended() const;
    // Whether the stream was cut off for a full queue.
    [[nodiscard]] bool Cut() const;
    // Bytes queued and not yet taken by the connection.
    [[nodiscard]] size_t Queued() const;

    // ---- the connection's side
    // `wake` is called (under the stream's lock, so it must only post work elsewhere) whenever
    // there is something new for the connection to do: a piece queued, the stream ended. Called
    // once with what is already queued.
    void Attach(std::function<void()> wake);
    // The connection is gone: the stream has ended and `wake` is never called again.
    void Detach();
    // What the connection does next.
    struct Taken {
        std::vector<Piece> pieces;  // to write, in order
        bool ended = false;         // after them, close
        bool cut = false;           // close at once, without writing
    };
    [[nodiscard]] Taken Take();

  private:
    void wakeLocked();

    mutable std::mutex mu_;
    const size_t limit_;
    std::vector<Piece> queue_;
    size_t queued_ = 0;
    bool ended_ = false;
    bool cut_ = false;
    bool wakePending_ = false;
    std::function<void()> wake_;
};

}  // namespace taviro::shared::http
