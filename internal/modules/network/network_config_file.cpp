/*
 * Reads the priority out of a networkd file name and judges whether a name may be used.
 */
#include "internal/modules/network/network_config_file.hpp"

#include <charconv>

namespace taviro::modules::network {

int64_t extractPriority(std::string_view filename) {
    constexpr int64_t kDefault = 999;
    auto dash = filename.find('-');
    if (dash == std::string_view::npos) return kDefault;
    std::string_view text = filename.substr(0, dash);
    // std::from_chars does not accept a leading "+", so it is removed first.
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses trailing text: "10-eth0.network" gives 10, but "10a-eth0.network" gives
    // 999, as does a number too large for int64_t.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefault;
    return value;
}

bool IsValidConfigFileName(std::string_view filename) {
    return filename.ends_with(".network") && filename.find('/') == std::string_view::npos &&
           filename.find("..") == std::string_view::npos && filename.find('\0') == std::string_view::npos;
}

}  // namespace taviro::modules::network
