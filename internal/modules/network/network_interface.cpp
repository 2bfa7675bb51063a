/*
 * Converts an interface record of the device inventory into the module's own record.
 */
#include "internal/modules/network/network_interface.hpp"

namespace taviro::modules::network {

// Speed and Quality are not set and stay 0. A member added to both records must also be copied
// here, or it silently keeps its default.
NetworkInterface NetworkInterface::FromInventory(const device::NetworkInterface& in) {
    NetworkInterface out;
    out.Name = in.Name;
    out.Connected = in.Connected;
    out.IP = in.IP;
    out.IPs = in.IPs;
    out.IPsDetailed = in.IPsDetailed;
    out.State = in.State;
    out.MAC = in.MAC;
    out.Carrier = in.Carrier;
    out.RxBytes = in.RxBytes;
    out.TxBytes = in.TxBytes;
    out.MTU = in.MTU;
    out.SSID = in.SSID;
    out.Frequency = in.Frequency;
    out.Config = in.Config;
    return out;
}

}  // namespace taviro::modules::network
