/*
 * Judges network names and pre-shared keys by byte count, looking at the characters only for a key
 * of 64, which must be all hexadecimal digits.
 */
#include "internal/modules/wifi/wpa_rules.hpp"

#include <algorithm>

namespace taviro::modules::wifi {

bool IsValidSSID(std::string_view ssid) {
    return !ssid.empty() && ssid.size() <= kMaxSSIDBytes;
}

bool IsRawKey(std::string_view key) {
    return key.size() == kRawKeyDigits && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool IsValidKey(std::string_view key) {
    // A key of 65 bytes or more fails both tests.
    return (key.size() >= kMinPassphraseBytes && key.size() <= kMaxPassphraseBytes) || IsRawKey(key);
}

}  // namespace taviro::modules::wifi
