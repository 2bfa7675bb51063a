// The page kit every page script imports: building the page (dom.js), talking to the device
// (api.js), the signed-in session and navigation (session.js), notices (notices.js), figures and
// times (format.js), the diagnostic snapshot (snapshot.js) and what the answers say about the
// hardware (hardware.js), link states in words (link_state.js). Every value that comes from the API
// is inserted as text; the only server HTML put into a page is a dashboard card's "content" fragment.

export { translate as tr } from './i18n.js';
export { el, t, clear, add, fill, mount, badge, panel, showDenied, emptyLine, kvTable, wideTable, labelCells } from './dom.js';
export { ApiError, api, send, downloadFile, goToLogin, poll } from './api.js';
export { session, can, canCard, buildVariant, initPage, pageAllowed, logout } from './session.js';
export { notify, run, confirmAction } from './notices.js';
export { formatPercent, formatBytes, formatDateTime, parseTime, formatSize, formatDisk, formatMemory, formatProcessor, formatClock } from './format.js';
export { downloadLogsSnapshot } from './snapshot.js';
export { modemAbsent, wifiAbsent, wifiAbsentFromStatus } from './hardware.js';
export { linkStateBadge } from './link_state.js';
