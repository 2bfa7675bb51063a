// The product's idle dashboard (the account's default cards): at most a few requests a minute.

import { idleScenario } from './lib/idle.mjs';

await idleScenario('idle', { everyCard: false });
