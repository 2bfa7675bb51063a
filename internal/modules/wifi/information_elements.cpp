/*
 * Decodes the element list of a Wi-Fi scan entry and turns raw network names into displayable
 * text. The parser steps through id, length and data, and hands the security element to a reader
 * that consumes it front to back, stopping where the bytes run out. The text functions are
 * independent of the parser, which leaves the name as raw bytes.
 */
#include "internal/modules/wifi/information_elements.hpp"

#include "internal/shared/text/text.hpp"

namespace taviro::modules::wifi {
namespace {

// Little-endian, so bytes 01 00 give 1. The caller must have checked that two bytes are there.
uint16_t le16(std::span<const uint8_t> b) {
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t suite(std::span<const uint8_t> b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Reads a suite count and the whole suites that follow it; returns what is left after them.
std::span<const uint8_t> readSuites(std::span<const uint8_t> data, std::vector<uint32_t>& out) {
    if (data.size() < 2) return {};
    size_t count = le16(data);
    data = data.subspan(2);
    // The count comes from the element and may promise more than it holds, so the remaining size
    // also ends the loop.
    while (count-- > 0 && data.size() >= 4) {
        out.push_back(suite(data));
        data = data.subspan(4);
    }
    return data;
}

RSNInfo parseRSN(std::span<const uint8_t> data) {
    RSNInfo rsn;
    if (data.size() < 2) return rsn;
    rsn.Version = le16(data);
    data = data.subspan(2);
    if (data.size() < 4) return rsn;
    rsn.GroupCipher = suite(data);
    data = readSuites(data.subspan(4), rsn.PairwiseCiphers);
    // If the pairwise list was cut short, fewer than four bytes are left, too few to yield a suite
    // here.
    readSuites(data, rsn.AKMSuites);
    return rsn;
}

// Length of the valid UTF-8 sequence at s[i], 0 when none starts there.
size_t utf8Length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

InformationElements ParseInformationElements(std::span<const uint8_t> buf) {
    InformationElements ies;
    bool haveSSID = false;
    while (buf.size() >= 2) {
        const uint8_t id = buf[0];
        const size_t len = buf[1];
        if (buf.size() - 2 < len) break;
        auto data = buf.subspan(2, len);
        // A flag is needed because an empty SSID is a valid first one; testing for an empty string
        // would let a later element replace it.
        if (id == kElementSSID && !haveSSID) {
            ies.SSID.assign(data.begin(), data.end());
            haveSSID = true;
        } else if (id == kElementRSN && !ies.RSN) {
            ies.RSN = parseRSN(data);
        }
        buf = buf.subspan(2 + len);
    }
    return ies;
}

bool IsEncrypted(const std::optional<RSNInfo>& rsn) {
    return rsn && (rsn->Version != 0 || !rsn->PairwiseCiphers.empty() || !rsn->AKMSuites.empty());
}

std::string ToValidUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8Length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Advancing one byte lets decoding resume at the next valid start: E2 82 41 becomes
            // two U+FFFD and then "A".
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string SSIDText(std::string_view raw) {
    return std::string(shared::text::Trim(ToValidUTF8(raw)));
}

}  // namespace taviro::modules::wifi
