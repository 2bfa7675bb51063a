#include "internal/shared/http/ticket_keys.hpp"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace taviro::shared::http {

namespace {

int exIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

TicketKeys::TicketKeys(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

TicketKeys::~TicketKeys() {
    OPENSSL_cleanse(keys_, sizeof keys_);
}

bool TicketKeys::Install(SSL_CTX* ctx) {
    if (exIndex() < 0 || SSL_CTX_set_ex_data(ctx, exIndex(), this) != 1) return false;
    return SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TicketKeys::callback) == 1;
}

// OpenSSL's ticket key callback: `enc` 1 seals a new ticket, 0 opens one (1: good, 2: good but
// renew it, 0: unknown key, -1: failure).
int TicketKeys::callback(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                         EVP_MAC_CTX* mac, int enc) {
    auto* self = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exIndex()));
    if (!self) return -1;
    Key key;
    bool current = true;
    {
        std::lock_guard lock(self->mu_);
        if (!self->rotate()) return -1;
        if (enc) {
            key = self->keys_[0];
        } else if (std::memcmp(name, self->keys_[0].name, sizeof key.name) == 0) {
            key = self->keys_[0];
        } else if (self->keys_[1].set && std::memcmp(name, self->keys_[1].name, sizeof key.name) == 0) {
            key = self->keys_[1];
            current = false;
        } else {
            return 0;
        }
    }
    const int ivLength = EVP_CIPHER_get_iv_length(EVP_aes_256_cbc());
    if (enc) {
        if (RAND_bytes(iv, ivLength) != 1) return -1;
        std::memcpy(name, key.name, sizeof key.name);
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac, sizeof key.mac),
                           OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    const int ok = enc ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv)
                       : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv);
    OPENSSL_cleanse(&key, sizeof key);
    if (ok != 1 || EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
    // A TLS 1.3 client spends a ticket on each connection, so a resumed session gets a fresh one;
    // an older key's ticket is replaced by one under the current key.
    return current && SSL_version(ssl) != TLS1_3_VERSION ? 1 : 2;
}

// A new current key when there is none or it is a period old; the current one becomes the
// previous. Under mu_.
bool TicketKeys::rotate() {
    const auto now = now_();
    if (keys_[0].set && now - drawn_ < kTicketKeyLife) return true;
    Key fresh;
    if (RAND_bytes(fresh.name, sizeof fresh.name) != 1 || RAND_bytes(fresh.aes, sizeof fresh.aes) != 1 ||
        RAND_bytes(fresh.mac, sizeof fresh.mac) != 1)
        return false;
    fresh.set = true;
    keys_[1] = keys_[0];
    keys_[0] = fresh;
    OPENSSL_cleanse(&fresh, sizeof fresh);
    drawn_ = now;
    return true;
}

}  // namespace taviro::shared::http
