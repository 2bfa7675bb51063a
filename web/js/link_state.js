// An interface's state as a person reads it: the link states networkd and the kernel report
// ("lower-layer-down", "routable") as words, with a look that tells working from not working.

import { translate } from './i18n.js';
import { badge } from './dom.js';

// [text, look] of each state.
const STATES = {
  up: ['Active', 'success'],
  routable: ['Connected', 'success'],
  configured: ['Configured', 'success'],
  degraded: ['Link-local only', 'warning'],
  carrier: ['Link up, no address', 'warning'],
  dormant: ['Waiting (dormant)', 'secondary'],
  // No signal on the link: no cable or peer, or the device beneath it (a veth's peer, a bond) down.
  'no-carrier': ['No carrier', 'secondary'],
  'lower-layer-down': ['No carrier', 'secondary'],
  lowerlayerdown: ['No carrier', 'secondary'], // the kernel's own spelling (sysfs operstate)
  down: ['Inactive', 'secondary'],
  off: ['Off', 'secondary'],
  enslaved: ['Member of a bond or bridge', 'info'],
  configuring: ['Configuring', 'info'],
  pending: ['Waiting for networkd', 'info'],
  failed: ['Failed', 'danger'],
  unmanaged: ['Not managed by networkd', 'secondary'],
  notpresent: ['Not present', 'secondary'],
  'not-present': ['Not present', 'secondary'],
  testing: ['Testing', 'info'],
  unknown: ['Unknown', 'secondary'],
};

export function linkStateBadge(i) {
  const raw = String(i.state || (i.connected ? 'up' : 'down'));
  const [text, look] = STATES[raw.toLowerCase()] || [raw, i.connected ? 'success' : 'secondary'];
  const node = badge(translate(text), look);
  node.classList.add('link-state');
  node.dataset.state = raw;
  if (STATES[raw.toLowerCase()]) node.setAttribute('data-translate', text);
  return node;
}
