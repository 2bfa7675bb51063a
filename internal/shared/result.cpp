/*
 * Turns an errno value into message text whose first letter is lowered to read on after a prefix.
 */
#include "internal/shared/result.hpp"

#include <cctype>
#include <cstring>

namespace taviro {

std::string ErrnoText(int err) {
    char buf[256];
    // The returned pointer is used because the text need not lie in buf.
    std::string text = strerror_r(err, buf, sizeof buf);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace taviro
