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
