// One flat bundle per language, merged from its areas.
import core from './de/core.js';
import dashboard from './de/dashboard.js';
import settings from './de/settings.js';
import catalog from './de/catalog.js';
import orders from './de/orders.js';
import leads from './de/leads.js';
import sync from './de/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
