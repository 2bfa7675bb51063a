/*
 * Decides which modules and API paths this build leaves open. The variant name compiled in as
 * TAVIRO_VARIANT selects the restriction lists once, on first use; the predicates then search that
 * kept copy, and the cookie names append the same variant name.
 */
#include "internal/versions/versions.hpp"

#include <algorithm>

#ifndef TAVIRO_VARIANT
#error "TAVIRO_VARIANT must name the build variant"
#endif

namespace taviro::versions {
namespace {

const Restrictions& current() {
    static const Restrictions r = RestrictionsFor(GetVersion());
    return r;
}

}  // namespace

const std::string& GetVersion() {
    static const std::string variant = TAVIRO_VARIANT;
    return variant;
}

Restrictions RestrictionsFor(std::string_view variant) {
    if (variant == "monitor") {
        return {{"logs", "wifi", "ethernet", "advanced", "reboot"},
                {"/api/cellular/enable", "/api/cellular/disable", "/api/cellular/toggle"}};
    }
    return {};
}

bool IsModuleAllowed(std::string_view module) {
    const auto& m = current().modules;
    return std::find(m.begin(), m.end(), module) == m.end();
}

bool IsAPIAllowed(std::string_view path) {
    // A plain text prefix with no path boundary: "/api/cellular/enable" closes
    // "/api/cellular/enable/x" and "/api/cellular/enabled" too. With an empty list none_of is
    // true, so each path passes.
    return std::none_of(current().apis.begin(), current().apis.end(),
                        [&](const std::string& prefix) { return path.starts_with(prefix); });
}

const std::string& TokenCookieName() {
    static const std::string name = "auth_token_" + GetVersion();
    return name;
}
const std::string& UserIDCookieName() {
    static const std::string name = "user_id_" + GetVersion();
    return name;
}

}  // namespace taviro::versions
