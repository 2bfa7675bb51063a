#pragma once
// What a network-changing operation may write, rename, delete or switch, as the adapter that does it
// states it. A change that waits for confirmation records the state of all of it first and puts back
// what differs when it is undone, so a path, link or unit an adapter touches belongs in the scope it
// states for that operation.

#include <string>
#include <vector>

#include "internal/device/systemd.hpp"

namespace taviro::device {

// A superset is fine: what did not change is left alone when the change is undone.
struct ChangeScope {
    std::vector<std::string> dirs;      // every file and symbolic link directly in these directories
    std::vector<std::string> files;     // single paths
    bool links = false;                 // the up/down state of every link
    std::vector<std::string> units;     // active and unit file state
    std::vector<std::string> restarts;  // restarted after an undo when they were running before

    // How the operation judges its own steps, so that its undo judges its steps the same way: the
    // unit steps it takes without counting them (an undo step on the same unit that takes such a
    // step back is not counted either), and when a failed networkd reload counts.
    std::vector<UnitStep> ignored;
    enum class NetworkdReload { Counts, Ignored, CountsWhileNetworkdRuns } reload = NetworkdReload::Counts;
};

}  // namespace taviro::device
