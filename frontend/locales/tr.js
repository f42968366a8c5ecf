// One flat bundle per language, merged from its areas.
import core from './tr/core.js';
import dashboard from './tr/dashboard.js';
import settings from './tr/settings.js';
import catalog from './tr/catalog.js';
import orders from './tr/orders.js';
import leads from './tr/leads.js';
import sync from './tr/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
