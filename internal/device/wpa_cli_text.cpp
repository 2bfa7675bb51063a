/*
 * Decodes escaped text in one pass from left to right. Each backslash looks ahead at up to three
 * more characters and either becomes one decoded byte or is copied as it stands.
 */
#include "internal/device/wpa_cli_text.hpp"

namespace taviro::device {
namespace {

// Gives -1 for a character that is no hexadecimal digit, so the sign must be tested before the
// value is used.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string DecodeWpaCliText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        const char next = text[i + 1];
        char decoded = 0;
        size_t used = 2;
        switch (next) {
            case '\\':
            case '"':
                decoded = next;
                break;
            case 'e':
                decoded = '\033';
                break;
            case 'n':
                decoded = '\n';
                break;
            case 'r':
                decoded = '\r';
                break;
            case 't':
                decoded = '\t';
                break;
            case 'x': {
                // Bounds are checked before each read: a text that ends in \x4 gives lo = -1 and
                // is kept undecoded.
                const int hi = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
                const int lo = i + 3 < text.size() ? hexValue(text[i + 3]) : -1;
                if (hi < 0 || lo < 0) {
                    used = 0;
                    break;
                }
                // For \x41 this is 4 * 16 + 1 = 65, the letter A.
                decoded = static_cast<char>(hi * 16 + lo);
                used = 4;
                break;
            }
            default:
                used = 0;
        }
        if (used == 0) {  // not an escape: the backslash stays, the next byte is read on its own
            out.push_back(c);
            continue;
        }
        out.push_back(decoded);
        // The loop's ++i adds the last step, so \xHH moves i by 3 here.
        i += used - 1;
    }
    return out;
}

}  // namespace taviro::device
