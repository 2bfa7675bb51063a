/*
 * Decodes JSON configuration files into a Config, settling on the first candidate path that both
 * reads and parses.
 */
#include "internal/shared/config/config.hpp"

#include <cstdlib>

#include "internal/shared/files/files.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::shared::config {

Result<Config> Load(const std::string& path) {
    auto text = shared::files::ReadFile(path);
    if (!text) return std::unexpected(text.error());
    Config c;
    if (auto r = json::Parse(*text, c); !r) return std::unexpected(r.error());
    return c;
}

std::vector<std::string> Candidates() {
    const char* env = std::getenv("TAVIRO_CONFIG");
    // A null pointer must not reach std::string, so unset becomes the empty path LoadFirst skips.
    return {env ? env : "", "./config.json", "/etc/taviro/" + versions::GetVersion() + "/config.json"};
}

Result<Loaded> LoadFirst(const std::vector<std::string>& candidates) {
    // Survives only if every candidate is empty or there are none.
    Error last("no configuration file candidate");
    for (const auto& path : candidates) {
        if (path.empty()) continue;
        auto c = Load(path);
        if (c) return Loaded{std::move(*c), path};
        // A malformed file does not end the search either, and a later candidate's failure
        // replaces its error.
        last = c.error();
    }
    return std::unexpected(last);
}

}  // namespace taviro::shared::config
