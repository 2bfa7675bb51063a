// A dashboard with every card of the full build, idle: at most a few requests a minute.

import { idleScenario } from './lib/idle.mjs';

await idleScenario('idle_full', { everyCard: true });
