// One flat bundle per language, merged from its areas.
import core from './kk/core.js';
import dashboard from './kk/dashboard.js';
import settings from './kk/settings.js';
import catalog from './kk/catalog.js';
import orders from './kk/orders.js';
import leads from './kk/leads.js';
import sync from './kk/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
