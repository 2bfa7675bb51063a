#pragma once
// What wpa_supplicant and hostapd accept as a network name and a pre-shared key in the files the
// Wi-Fi routes write. Either program refuses the whole file when one of them is out of bounds, and
// the station or the access point stays down.

#include <cstddef>
#include <string_view>

namespace taviro::modules::wifi {

inline constexpr size_t kMaxSSIDBytes = 32;
inline constexpr size_t kMinPassphraseBytes = 8;
inline constexpr size_t kMaxPassphraseBytes = 63;
inline constexpr size_t kRawKeyDigits = 64;

// A network name of 1 to 32 bytes.
[[nodiscard]] bool IsValidSSID(std::string_view ssid);
// Exactly 64 hexadecimal digits: the 256-bit key itself, written without quotes (psk= in the
// station file, wpa_psk= in the access point file) instead of a pass phrase.
[[nodiscard]] bool IsRawKey(std::string_view key);
// A pass phrase of 8 to 63 bytes, or a raw key.
[[nodiscard]] bool IsValidKey(std::string_view key);

}  // namespace taviro::modules::wifi
