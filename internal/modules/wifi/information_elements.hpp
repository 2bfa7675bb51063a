#pragma once
// The information elements a scan result carries (IEEE 802.11 element id, length, data), reduced to
// what the scan answer needs: the network name and the RSN security element.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taviro::modules::wifi {

inline constexpr uint8_t kElementSSID = 0;
inline constexpr uint8_t kElementRSN = 48;

// The RSN element (id 48): its version and the cipher and key-management suites it lists, each
// suite as its four bytes read big-endian (00-0F-AC:4, CCMP, is 0x000FAC04).
struct RSNInfo {
    uint16_t Version = 0;
    std::optional<uint32_t> GroupCipher;
    std::vector<uint32_t> PairwiseCiphers;
    std::vector<uint32_t> AKMSuites;
};

struct InformationElements {
    std::string SSID;  // the SSID element's bytes as sent (not necessarily UTF-8)
    std::optional<RSNInfo> RSN;
};

// Walks the elements in `buf`. The first SSID and the first RSN element count; a truncated element
// ends the walk, and an RSN element cut short keeps the fields and whole suites it holds.
[[nodiscard]] InformationElements ParseInformationElements(std::span<const uint8_t> buf);

// A network is encrypted when it carries an RSN element whose version is not zero or that lists at
// least one pairwise cipher or key-management suite. WEP privacy or the vendor WPA element alone
// do not count.
[[nodiscard]] bool IsEncrypted(const std::optional<RSNInfo>& rsn);

// The bytes as UTF-8 text: every byte that does not start a valid sequence becomes U+FFFD.
[[nodiscard]] std::string ToValidUTF8(std::string_view bytes);

// The network name as shown: valid UTF-8 with white space trimmed at both ends.
[[nodiscard]] std::string SSIDText(std::string_view raw);

}  // namespace taviro::modules::wifi
