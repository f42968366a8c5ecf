// One flat bundle per language, merged from its areas.
import core from './fr/core.js';
import dashboard from './fr/dashboard.js';
import settings from './fr/settings.js';
import catalog from './fr/catalog.js';
import orders from './fr/orders.js';
import leads from './fr/leads.js';
import sync from './fr/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
