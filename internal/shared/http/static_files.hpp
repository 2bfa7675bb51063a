#pragma once
// Static files under a root directory: the path is confined to the root (no ".." or symbolic-link
// escape), a directory answers its index.html, there is no listing, and Last-Modified /
// If-Modified-Since are honoured. Anything not served passes on to the next handler. A path whose
// first segment names nothing at the top of the root (every API path) passes on without a lookup.

#include <string>
#include <string_view>

#include "internal/shared/http/app.hpp"

namespace taviro::shared::http {

HeadHandler StaticHandler(std::string prefix, std::string root);

// The Content-Type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace taviro::shared::http
