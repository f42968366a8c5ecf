// One flat bundle per language, merged from its areas.
import core from './ar/core.js';
import dashboard from './ar/dashboard.js';
import settings from './ar/settings.js';
import catalog from './ar/catalog.js';
import orders from './ar/orders.js';
import leads from './ar/leads.js';
import sync from './ar/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
