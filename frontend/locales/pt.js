// One flat bundle per language, merged from its areas.
import core from './pt/core.js';
import dashboard from './pt/dashboard.js';
import settings from './pt/settings.js';
import catalog from './pt/catalog.js';
import orders from './pt/orders.js';
import leads from './pt/leads.js';
import sync from './pt/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
