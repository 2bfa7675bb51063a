#include "internal/shared/middleware/session_token.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <sys/random.h>

#include <fmt/format.h>

namespace taviro::shared::middleware {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte's value in the alphabet, or -1: every request's token is decoded, so by table.
constexpr std::array<int8_t, 256> kAlphabetValue = [] {
    std::array<int8_t, 256> value{};
    value.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
        value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return value;
}();

Error opensslError(std::string_view what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error(fmt::format("{}: {}", what, buf));
}

// The token cipher, looked up once: a lookup per request costs as much as the decryption.
const EVP_CIPHER* tokenCipher() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// One encryption and one decryption context per thread, each keyed once: setting up a context and
// expanding the key cost more than sealing or opening a token. A context is keyed again only when it
// is asked for another key (start-up sets the key once; tests use several).
class KeyedCipher {
  public:
    KeyedCipher(const KeyedCipher&) = delete;
    KeyedCipher& operator=(const KeyedCipher&) = delete;
    explicit KeyedCipher(bool encrypt) : encrypt_(encrypt) {}
    ~KeyedCipher() { EVP_CIPHER_CTX_free(ctx_); }

    // The context, keyed with `key` and set to `nonce`; null on failure.
    EVP_CIPHER_CTX* Start(const SessionKey& key, const unsigned char* nonce) {
        if (!ctx_ || !keyed_ || *keyed_ != key) {
            keyed_.reset();
            if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
            const EVP_CIPHER* cipher = tokenCipher();
            if (!ctx_ || !cipher ||
                EVP_CipherInit_ex(ctx_, cipher, nullptr, nullptr, nullptr, encrypt_) != 1 ||
                EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
                    1 ||
                EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, encrypt_) != 1)
                return nullptr;
            keyed_ = key;
        }
        if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, encrypt_) != 1) {
            keyed_.reset();
            return nullptr;
        }
        return ctx_;
    }

  private:
    const int encrypt_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::optional<SessionKey> keyed_;
};

thread_local KeyedCipher sealing(true);
thread_local KeyedCipher opening(false);

}  // namespace

Result<> FillRandom(std::span<unsigned char> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failf("getrandom: {}", ErrnoText(errno));
        filled += static_cast<size_t>(n);
    }
    return {};
}

// ---------------------------------------------------------------- base64

std::string Base64URLEncode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
    auto illegal = [](size_t at) { return Failf("illegal base64 data at input byte {}", at); };
    if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
    std::string out(text.size() / 4 * 3, '\0');
    size_t used = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char ch = text[i + k];
            if (ch == '=') {
                // Padding only in the last quantum, only in its last two places, and only at the end.
                if (!last || k < 2 || (k == 2 && text[i + 3] != '=')) return illegal(i + k);
                ++pad;
                v <<= 6;
                continue;
            }
            if (pad > 0) return illegal(i + k);
            const int pos = kAlphabetValue[static_cast<unsigned char>(ch)];
            if (pos < 0) return illegal(i + k);
            v = v << 6 | static_cast<uint32_t>(pos);
        }
        out[used++] = static_cast<char>((v >> 16) & 0xff);
        if (pad < 2) out[used++] = static_cast<char>((v >> 8) & 0xff);
        if (pad < 1) out[used++] = static_cast<char>(v & 0xff);
    }
    out.resize(used);
    return out;
}

// ---------------------------------------------------------------- cipher

Result<std::string> TokenCipher::Seal(std::string_view text) const {
    if (!key_) return Fail("session key not initialized");
    std::string out(kNonceSize + text.size() + kTagSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // The nonce straight from the kernel's random source, as the key: a nonce must never repeat
    // under one key, and the kernel's source needs no generator state of our own.
    if (auto drawn = FillRandom({bytes, kNonceSize}); !drawn) return std::unexpected(drawn.error());
    EVP_CIPHER_CTX* ctx = sealing.Start(*key_, bytes);
    int len = 0;
    if (!ctx ||
        EVP_EncryptUpdate(ctx, bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, bytes + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            bytes + kNonceSize + text.size()) != 1)
        return std::unexpected(opensslError("cipher"));
    return Base64URLEncode(out);
}

Result<std::string> TokenCipher::Open(std::string_view token) const {
    if (!key_) return Fail("session key not initialized");
    auto raw = Base64URLDecode(token);
    if (!raw) return std::unexpected(raw.error());
    if (raw->size() < kNonceSize) return Fail("ciphertext too short");
    auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
    if (raw->size() < kNonceSize + kTagSize) return Fail("cipher: message authentication failed");
    const size_t textSize = raw->size() - kNonceSize - kTagSize;
    std::string text(textSize, '\0');
    auto* plain = reinterpret_cast<unsigned char*>(text.data());
    EVP_CIPHER_CTX* ctx = opening.Start(*key_, bytes);
    if (!ctx) return std::unexpected(opensslError("cipher"));
    int len = 0;
    if (EVP_DecryptUpdate(ctx, plain, &len, bytes + kNonceSize, static_cast<int>(textSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            bytes + kNonceSize + textSize) != 1 ||
        EVP_DecryptFinal_ex(ctx, plain + len, &len) != 1) {
        ERR_clear_error();
        return Fail("cipher: message authentication failed");
    }
    return text;
}

// ---------------------------------------------------------------- token text

std::string FormatTokenText(std::string_view username, std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return fmt::format("{}_{}", username, stamp);
}

std::optional<TokenText> ParseTokenText(std::string_view text) {
    auto sep = text.rfind('_');
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view stamp = text.substr(sep + 1);
    if (stamp.size() != 14 ||
        !std::all_of(stamp.begin(), stamp.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return std::nullopt;
    auto num = [&](size_t pos, size_t n) {
        int v = 0;
        for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (stamp[i] - '0');
        return v;
    };
    std::tm local{};
    local.tm_year = num(0, 4) - 1900;
    local.tm_mon = num(4, 2) - 1;
    local.tm_mday = num(6, 2);
    local.tm_hour = num(8, 2);
    local.tm_min = num(10, 2);
    local.tm_sec = num(12, 2);
    // The wall-clock time read as UTC, then moved by the zone's offset at that moment (found in two
    // steps, as the offset may differ from today's). Not mktime: it looks at the zone file on disk
    // at every call, and this runs for every request.
    const std::time_t wall = timegm(&local);
    if (wall == static_cast<std::time_t>(-1)) return std::nullopt;
    auto offsetAt = [](std::time_t at) {
        std::tm tm{};
        return localtime_r(&at, &tm) ? tm.tm_gmtoff : 0;
    };
    std::time_t t = wall - offsetAt(wall);
    t = wall - offsetAt(t);
    // Years before 1678 or after 2261 do not fit the clock's nanoseconds.
    constexpr auto kMax = std::chrono::system_clock::duration::max();
    constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(kMax).count();
    if (t >= kLimit || t <= -kLimit) return std::nullopt;
    return TokenText{std::string(text.substr(0, sep)), std::chrono::system_clock::from_time_t(t)};
}

}  // namespace taviro::shared::middleware
