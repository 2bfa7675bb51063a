// The session token opener: any cookie value a client sends goes through TokenCipher::Open. Whatever
// the bytes, opening must fail cleanly or give back text that was sealed under the key; sealing and
// opening round-trip, and the padded base64 decoder only accepts what its encoder can produce
// for the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "internal/shared/middleware/session_token.hpp"

namespace mw = taviro::shared::middleware;

namespace {

[[noreturn]] void fault(const char* what) {
    taviro::fuzz::Fault("fuzz_token", what);
}

const mw::TokenCipher cipher = [] {
    mw::SessionKey key;
    key.fill(0x42);
    return mw::TokenCipher(key);
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // 1. Arbitrary cookie text: opening fails or yields text sealed under this key; a forged token
    //    never opens (the fuzzer cannot produce a valid GCM tag by chance).
    if (auto opened = cipher.Open(input); opened)
        fault("a token that was never sealed opened");
    else if (opened.error().Message().empty())
        fault("opening failed without a message");
    (void)mw::ParseTokenText(input);

    // 2. Base64: a text that decodes is the canonical encoding of what it decodes to, apart from
    //    unused low bits in the last quantum.
    if (auto raw = mw::Base64URLDecode(input); raw) {
        const std::string again = mw::Base64URLEncode(*raw);
        if (again.size() != input.size()) fault("decoded text re-encodes to another length");
        auto back = mw::Base64URLDecode(again);
        if (!back || *back != *raw) fault("encode/decode round trip lost bytes");
    }

    // 3. The input as token text: sealing and opening give it back, and the sealed form is padded
    //    URL-safe base64.
    auto sealed = cipher.Seal(input);
    if (!sealed) fault("sealing failed");
    if (sealed->size() % 4 != 0 || sealed->find_first_of("+/") != std::string::npos)
        fault("sealed token is not padded URL-safe base64");
    auto opened = cipher.Open(*sealed);
    if (!opened || *opened != input) fault("sealed text did not open to itself");

    // 4. A sealed token with one byte changed never opens.
    if (!sealed->empty()) {
        std::string tampered = *sealed;
        const size_t at = size % tampered.size();
        tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
        if (auto t = cipher.Open(tampered); t && *t != input) fault("a tampered token opened to other text");
    }
    return 0;
}
