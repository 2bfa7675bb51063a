/*
 * Hashes and checks passwords with bcrypt through the system's crypt library. New hashes get a
 * fresh salt, while a check runs the same function again with the stored hash as its setting and
 * compares the results. Both refuse passwords that bcrypt would cut short.
 */
#include "internal/modules/auth/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <memory>

namespace taviro::modules::auth {
namespace {

// The cost is a power of two: 10 means 2^10 = 1024 rounds, and each step up doubles the time.
constexpr int kCost = 10;
constexpr size_t kHashLength = 60;  // "$2b$10$" + 22 salt characters + 31 hash characters

// crypt takes a C string, so anything after a NUL byte would be ignored, and bcrypt reads no more
// than 72 bytes.
bool acceptablePassword(std::string_view password) {
    return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

bool isBcryptHash(std::string_view hash) {
    if (hash.size() != kHashLength) return false;
    if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
    return hash.find('\0') == std::string_view::npos;
}

// crypt_rn with a heap-held work area (struct crypt_data is large).
Result<std::string> cryptWith(const std::string& password, const std::string& setting) {
    auto data = std::make_unique<crypt_data>();
    // Cleared so that an old errno is not reported; if the library sets none, EINVAL stands in.
    errno = 0;
    const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    // crypt reports some failures as a string that starts with '*', which must not be taken for a
    // hash.
    if (out == nullptr || out[0] == '*') return Failf("bcrypt: {}", ErrnoText(errno ? errno : EINVAL));
    return std::string(out);
}

}  // namespace

bool AcceptableNewPassword(std::string_view password) {
    if (!acceptablePassword(password)) return false;
    size_t chars = 0;
    // Counts UTF-8 characters, not bytes: "é" is C3 A9, where C3 adds one and A9, a continuation
    // byte, adds nothing.
    for (unsigned char byte : password) chars += (byte & 0xC0) != 0x80;  // continuation bytes add none
    return chars >= kMinNewPasswordChars;
}

Result<std::string> HashPassword(std::string_view password) {
    if (password.size() > kMaxPasswordBytes) return Fail("password length exceeds 72 bytes");
    if (!acceptablePassword(password)) return Fail("password contains a NUL byte");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    errno = 0;
    // With no random bytes given, the library draws the salt from the operating system.
    if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr)
        return Failf("bcrypt salt: {}", ErrnoText(errno ? errno : EINVAL));
    return cryptWith(std::string(password), setting);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
    // Input that cannot match still costs one bcrypt run, so a quick refusal does not give it
    // away.
    if (!isBcryptHash(hash) || !acceptablePassword(password)) {
        (void)cryptWith("-", std::string(kDummyPasswordHash));
        return false;
    }
    std::string stored(hash);
    // The stored hash carries its own prefix, cost and salt, so hashes made at another cost still
    // verify.
    auto computed = cryptWith(std::string(password), stored);
    if (!computed || computed->size() != stored.size()) return false;
    // Takes the same time wherever the first difference lies. It reads stored.size() bytes from
    // both, hence the size test before it.
    return CRYPTO_memcmp(computed->data(), stored.data(), stored.size()) == 0;
}

}  // namespace taviro::modules::auth
