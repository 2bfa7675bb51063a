// Session tickets across key rotations: a full TLS handshake in memory (a BIO pair) between a client
// and a server whose ticket keys run on a clock the test moves.

#include "internal/shared/http/ticket_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace taviro::shared::http {
namespace {

using namespace std::chrono_literals;

struct Free {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// A server context with a fresh self-signed P-256 certificate and `keys` sealing its tickets, as the
// server sets it up (no session cache), for one protocol version.
Owned<SSL_CTX> serverContext(TicketKeys& keys, int version) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(ctx.get(), 24 * 3600);  // OpenSSL's own lifetime out of the way: the keys decide
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
    EXPECT_TRUE(keys.Install(ctx.get()));
    return ctx;
}

struct Handshake {
    bool resumed = false;
    Owned<SSL_SESSION> session;  // the client's session afterwards, with the ticket the server sent
};

// One connection: a handshake (resuming `offered` when given), then one byte from the server, with
// which a TLS 1.3 ticket arrives.
Handshake connect(SSL_CTX* server, SSL_CTX* client, SSL_SESSION* offered) {
    Owned<SSL> c(SSL_new(client)), s(SSL_new(server));
    BIO *cb = nullptr, *sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(c.get(), cb, cb);
    SSL_set_bio(s.get(), sb, sb);
    SSL_set_connect_state(c.get());
    SSL_set_accept_state(s.get());
    if (offered) SSL_set_session(c.get(), offered);
    bool up = false;
    for (int i = 0; i < 20 && !up; ++i) {
        const int rc = SSL_do_handshake(c.get()), rs = SSL_do_handshake(s.get());
        up = rc == 1 && rs == 1;
    }
    EXPECT_TRUE(up);
    EXPECT_EQ(SSL_write(s.get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(SSL_read(c.get(), &byte, 1), 1);
    Handshake done{SSL_session_reused(c.get()) == 1, Owned<SSL_SESSION>(SSL_get1_session(c.get()))};
    SSL_shutdown(c.get());  // a session ended without close_notify cannot be resumed
    SSL_shutdown(s.get());
    return done;
}

// The name of the key that sealed a session's ticket: its first 16 bytes.
std::string keyName(SSL_SESSION* session) {
    const unsigned char* ticket = nullptr;
    size_t length = 0;
    SSL_SESSION_get0_ticket(session, &ticket, &length);
    return length >= 16 ? std::string(reinterpret_cast<const char*>(ticket), 16) : "";
}

TEST(TicketKeys, RotateOnScheduleAndHonourOnePeriodOfOldTickets) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        auto now = TicketKeys::Clock::now();
        TicketKeys keys([&now] { return now; });
        auto server = serverContext(keys, version);
        Owned<SSL_CTX> client(SSL_CTX_new(TLS_client_method()));

        auto first = connect(server.get(), client.get(), nullptr);
        EXPECT_FALSE(first.resumed);
        const std::string key0 = keyName(first.session.get());
        ASSERT_EQ(key0.size(), 16u);

        // Within the key's period: resumed, and a new ticket is sealed with the same key.
        now += TicketKeys::kTicketKeyLife - 1min;
        auto same = connect(server.get(), client.get(), first.session.get());
        EXPECT_TRUE(same.resumed);
        EXPECT_EQ(keyName(same.session.get()), key0);

        // One rotation later: the old ticket still resumes, and the new ticket has the new key.
        now += 2min;
        auto rotated = connect(server.get(), client.get(), first.session.get());
        EXPECT_TRUE(rotated.resumed);
        const std::string key1 = keyName(rotated.session.get());
        ASSERT_EQ(key1.size(), 16u);
        EXPECT_NE(key1, key0);

        // Two rotations after the first key: its ticket is refused (a full handshake that succeeds),
        // while a ticket of the key one period old still resumes.
        now += TicketKeys::kTicketKeyLife + 1min;
        auto expired = connect(server.get(), client.get(), first.session.get());
        EXPECT_FALSE(expired.resumed);
        const std::string key2 = keyName(expired.session.get());
        EXPECT_NE(key2, key0);
        EXPECT_NE(key2, key1);
        EXPECT_TRUE(connect(server.get(), client.get(), rotated.session.get()).resumed);
    }
}

// The session a client was last given, kept as a browser keeps them: by the new-session callback.
Owned<SSL_SESSION> lastGiven;
int keepGiven(SSL*, SSL_SESSION* session) {
    lastGiven.reset(session);
    return 1;
}

// A browser resumes each connection with the last session it was given: every link of the chain
// resumes, in TLS 1.3 too, where a ticket is spent on use and a resumed session must bring a new one.
TEST(TicketKeys, EachResumedConnectionGetsATicketForTheNext) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        TicketKeys keys;
        auto server = serverContext(keys, version);
        Owned<SSL_CTX> client(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_session_cache_mode(client.get(),
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(client.get(), keepGiven);
        lastGiven.reset();
        EXPECT_FALSE(connect(server.get(), client.get(), nullptr).resumed);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(lastGiven);
            Owned<SSL_SESSION> offered(lastGiven.release());
            EXPECT_TRUE(connect(server.get(), client.get(), offered.get()).resumed);
            if (!lastGiven) lastGiven = std::move(offered);  // given nothing new: the client keeps it
        }
        lastGiven.reset();
    }
}

}  // namespace
}  // namespace taviro::shared::http
