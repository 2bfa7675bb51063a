// What the device's answers say about its hardware. The routes answer the same way with and
// without it (a status of nothing, an empty interface list), so the pages tell from these.

// No modem: no cellular interface, no connection and no operator (the platform reports "Unknown").
export function modemAbsent(status, interfaces) {
  const operator = String(status?.operator ?? '');
  return !status?.connected && (operator === '' || operator === 'Unknown') && !(Array.isArray(interfaces) && interfaces.length);
}

// No Wi-Fi hardware: not one Wi-Fi interface.
export function wifiAbsent(interfaces) {
  return !(Array.isArray(interfaces) && interfaces.length);
}

// No Wi-Fi hardware, told by the network status where the Wi-Fi routes are closed: no station
// interface named, and no wireless interface among the links.
export function wifiAbsentFromStatus(status) {
  const list = Array.isArray(status?.interfaces) ? status.interfaces : [];
  return !status?.wifi?.iface && !list.some((i) => /^(wlan|wlp|mlan|uap)/.test(String(i?.name ?? '')));
}
