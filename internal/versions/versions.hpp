#pragma once
// The build variant, fixed at build time: its name and the parts of the system it closes.
// Each program links exactly one variant unit (versions.cpp compiled with TAVIRO_VARIANT).

#include <string>
#include <string_view>
#include <vector>

namespace taviro::versions {

struct Restrictions {
    std::vector<std::string> modules;  // permission modules whose routes are refused
    std::vector<std::string> apis;     // API path prefixes that are refused
};

// The compiled-in variant name: "monitor" for the product, "full" for the test program.
const std::string& GetVersion();

// The lists of a variant by name ("monitor" closes logs, wifi, ethernet, advanced and reboot and
// three cellular paths; any other variant closes nothing).
Restrictions RestrictionsFor(std::string_view variant);

// Predicates for the compiled-in variant.
bool IsModuleAllowed(std::string_view module);  // exact, case-sensitive
bool IsAPIAllowed(std::string_view path);       // prefix test

// Cookie names of the compiled-in variant.
const std::string& TokenCookieName();   // "auth_token_" + variant
const std::string& UserIDCookieName();  // "user_id_" + variant

}  // namespace taviro::versions
