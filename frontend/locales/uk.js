// One flat bundle per language, merged from its areas.
import core from './uk/core.js';
import dashboard from './uk/dashboard.js';
import settings from './uk/settings.js';
import catalog from './uk/catalog.js';
import orders from './uk/orders.js';
import leads from './uk/leads.js';
import sync from './uk/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
