// The networkd file editor: modifyNetworkSection on any file content, and UpdateInterfaceConfig
// with any interface name and address against a real directory. The edit touches only [Network]
// sections, leaves them with the wanted DHCP and address lines, is stable when repeated, and a
// name or address that could leave the directory or add lines is refused before anything is
// written.
//
// Input: byte 0 picks DHCP; the rest is "name\0address\0content".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "internal/device/networkd_files.hpp"
#include "internal/shared/files/files.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
namespace device = taviro::device;

namespace {

[[noreturn]] void fault(const char* what) {
    taviro::fuzz::Fault("fuzz_networkd_section", what);
}

// An all-blank string gives an empty view rather than a substr from npos. The result points into
// s, so it is valid only as long as the caller's text.
std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\n\v\f\r");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\n\v\f\r") - b + 1);
}

// Splits on line feeds alone, so a carriage return stays on its line. The text after the last line
// feed counts as a line even when empty: "a\n" gives "a" and "", and empty text gives one empty
// line, which lets a comparison notice a lost or added final newline.
std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        s.remove_prefix(nl + 1);
    }
}

// The views point into the text handed to split, which must outlive this.
struct Split {
    std::vector<std::string_view> outside;  // lines outside every [Network] section, headers included
    std::vector<std::string_view> inside;   // lines inside [Network] sections (not the headers)
    bool hasNetwork = false;
};

Split split(std::string_view content) {
    Split s;
    bool in = false;
    for (auto line : lines(content)) {
        auto t = trim(line);
        // The trimmed line decides, so an indented header still opens the section. Headers are
        // filed as outside lines, so an edit that drops, moves or reformats one shows up there.
        if (t == "[Network]") {
            in = true;
            s.hasNetwork = true;
            s.outside.push_back(line);
            continue;
        }
        // The next header of another kind ends the section and is itself an outside line.
        if (!t.empty() && t.front() == '[') in = false;
        (in ? s.inside : s.outside).push_back(line);
    }
    return s;
}

void checkEdit(std::string_view content, bool dhcp, std::string_view address) {
    // Runs before the address check, so the editor is exercised even with addresses whose result
    // is not judged.
    const std::string edited = device::modifyNetworkSection(content, dhcp, address);
    if (!device::IsValidAddress(address)) return;  // callers refuse such addresses before editing

    const Split before = split(content), after = split(edited);
    if (!before.hasNetwork) {
        if (edited != content) fault("content without [Network] was changed");
        return;
    }
    // Compares raw text and order, not just the set of lines.
    if (before.outside != after.outside) fault("lines outside [Network] changed");
    const std::string dhcpLine = dhcp ? "DHCP=yes" : "DHCP=no";
    const std::string addressLine = "Address=" + std::string(address);
    size_t dhcpLines = 0, addressLines = 0;
    for (auto line : after.inside) {
        auto t = trim(line);
        if (t.starts_with("DHCP=")) {
            ++dhcpLines;
            // The trimmed text finds the line but the raw one is compared, so leftover indentation
            // or a trailing carriage return is a fault.
            if (line != dhcpLine) fault("a DHCP line other than the wanted one");
        } else if (t.starts_with("Address=")) {
            ++addressLines;
            // With an empty address no Address= line may remain in the section.
            if (address.empty() || line != addressLine) fault("an address line other than the wanted one");
        }
    }
    // The counts are tested only against zero, so repeated correct lines pass.
    if (dhcpLines == 0) fault("[Network] left without a DHCP line");
    if (!address.empty() && addressLines == 0) fault("[Network] left without the address");
    if (device::modifyNetworkSection(edited, dhcp, address) != edited)
        fault("a second identical edit changed the file");
}

// Every path under `root`, relative.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.push_back(fs::relative(it->path(), root).string());
    // Directory iteration order is unspecified; sorting makes two listings comparable with ==.
    std::sort(out.begin(), out.end());
    return out;
}

void checkUpdate(const taviro::testing::TempDir& tmp, std::string_view name, std::string_view address,
                 std::string_view content, bool dhcp) {
    const fs::path root = tmp.Path();
    std::error_code ec;
    // The temporary directory is shared by every run, so files left by the previous input must go
    // first.
    fs::remove_all(root / "network", ec);
    fs::create_directories(root / "network");
    const std::string seeded = (root / "network" / "10-eth0.network").string();
    if (!taviro::shared::files::WriteFileAtomic(seeded, std::string(content), 0644))
        fault("cannot seed the directory");
    const auto before = listing(root);

    const device::NetworkConfig config((root / "network").string());
    auto ok = config.UpdateInterfaceConfig(name, dhcp, address);
    const bool acceptable = device::IsValidInterfaceName(name) && device::IsValidAddress(address);
    if (!acceptable) {
        if (ok || ok.error().Message() != "invalid request") fault("unsafe name or address not refused");
        if (listing(root) != before) fault("a refused update touched the directory");
        return;
    }
    // Whether a valid update succeeded is not judged here, only where files ended up:
    // "network/a.network" passes, while "network/a.tmp" or "network/sub/a.network" is a fault.
    for (const auto& p : listing(root)) {
        if (p == "network") continue;
        const fs::path rel(p);
        if (rel.parent_path() != "network" || rel.extension() != ".network")
            fault("update wrote outside the networkd directory or left a stray file");
    }
    (void)config.ReadInterfaceConfig(name);
    (void)config.GetStaticIPs(name);
    (void)device::MatchesInterface(content, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool dhcp = data[0] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // Without a NUL the part takes everything left and later parts are empty: "eth0" alone gives
    // that name, an empty address and empty content.
    auto cut = [&rest]() {
        auto z = rest.find('\0');
        std::string_view part = rest.substr(0, z);
        rest = z == std::string_view::npos ? std::string_view{} : rest.substr(z + 1);
        return part;
    };
    const std::string_view name = cut();
    const std::string_view address = cut();
    // Not cut, so the content may itself hold NUL bytes.
    const std::string_view content = rest;

    checkEdit(content, dhcp, address);
    static const taviro::testing::TempDir tmp;
    checkUpdate(tmp, name, address, content, dhcp);
    return 0;
}
