// One flat bundle per language, merged from its areas.
import core from './zh/core.js';
import dashboard from './zh/dashboard.js';
import settings from './zh/settings.js';
import catalog from './zh/catalog.js';
import orders from './zh/orders.js';
import leads from './zh/leads.js';
import sync from './zh/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
