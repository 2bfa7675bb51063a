/*
 * Producers and the connection share one queue under a mutex: Push and End change it and wake the
 * connection, which empties it whole with Take, and a burst of pieces before that Take costs a
 * single wake.
 */
#include "internal/shared/http/stream_body.hpp"

namespace taviro::shared::http {

bool StreamBody::Push(Piece piece) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    // queued_ never exceeds limit_, so the subtraction cannot wrap: with a limit of 100 and 80
    // queued, 20 bytes fit and 21 cut the stream.
    if (piece->size() > limit_ - queued_) {
        ended_ = true;
        cut_ = true;
        std::vector<Piece>().swap(queue_);
        queued_ = 0;
        wakeLocked();
        return false;
    }
    queued_ += piece->size();
    queue_.push_back(std::move(piece));
    wakeLocked();
    return true;
}

void StreamBody::End() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    wakeLocked();
}

bool StreamBody::Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

bool StreamBody::Cut() const {
    std::lock_guard lock(mu_);
    return cut_;
}

size_t StreamBody::Queued() const {
    std::lock_guard lock(mu_);
    return queued_;
}

void StreamBody::Attach(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
    wakePending_ = false;
    wakeLocked();
}

void StreamBody::Detach() {
    std::lock_guard lock(mu_);
    ended_ = true;
    wake_ = nullptr;
    std::vector<Piece>().swap(queue_);
    queued_ = 0;
}

StreamBody::Taken StreamBody::Take() {
    std::lock_guard lock(mu_);
    // Cleared under the lock that empties the queue, so a later piece wakes again.
    wakePending_ = false;
    Taken taken;
    taken.cut = cut_;
    taken.ended = ended_;
    taken.pieces.swap(queue_);
    queued_ = 0;
    return taken;
}

void StreamBody::wakeLocked() {
    if (!wake_ || wakePending_) return;
    wakePending_ = true;
    wake_();
}

}  // namespace taviro::shared::http
