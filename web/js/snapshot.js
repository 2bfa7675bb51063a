// The diagnostic snapshot: the server packs it on request, which takes a while.

import { translate } from './i18n.js';
import { downloadFile } from './api.js';
import { notify } from './notices.js';

export async function downloadLogsSnapshot(button) {
  const btn = button || (document.activeElement instanceof HTMLButtonElement ? document.activeElement : null);
  const notice = notify(translate('Creating snapshot, please wait...'), 'info', { timeout: 0 });
  try {
    const name = await downloadFile('/api/system/snapshot', 'snapshot.tar.gz', btn);
    notify(translate('Snapshot downloaded') + `: ${name}`, 'success');
  } catch (err) {
    notify(translate('Snapshot failed') + ': ' + err.message, 'danger');
  } finally {
    notice.remove();
  }
}
