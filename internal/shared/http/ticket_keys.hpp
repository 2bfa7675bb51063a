#pragma once
// The keys that seal TLS session tickets (TLS 1.3 and 1.2 resumption without a session cache). They
// live in memory only: drawn at the first ticket, replaced every kTicketKeyLife; a ticket sealed with
// the key before is still taken (and replaced by a new one) for one more period. A ticket is thus at
// most two periods old, and a restart ends every session's resumption.

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <mutex>

namespace taviro::shared::http {

class TicketKeys {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::hours kTicketKeyLife{1};

    // `now` is the monotonic clock unless another source is given.
    explicit TicketKeys(std::function<Clock::time_point()> now = Clock::now);
    ~TicketKeys();
    TicketKeys(const TicketKeys&) = delete;
    TicketKeys& operator=(const TicketKeys&) = delete;

    // Seals and opens the tickets of `ctx` with these keys (`ctx` must not outlive them).
    [[nodiscard]] bool Install(SSL_CTX* ctx);

  private:
    struct Key {
        unsigned char name[16];
        unsigned char aes[32];
        unsigned char mac[32];
        bool set = false;
    };

    static int callback(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int enc);
    bool rotate();

    std::function<Clock::time_point()> now_;
    std::mutex mu_;
    Key keys_[2];  // the current key, the one before
    Clock::time_point drawn_;
};

}  // namespace taviro::shared::http
