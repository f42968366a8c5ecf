// One flat bundle per language, merged from its areas.
import core from './es/core.js';
import dashboard from './es/dashboard.js';
import settings from './es/settings.js';
import catalog from './es/catalog.js';
import orders from './es/orders.js';
import leads from './es/leads.js';
import sync from './es/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
