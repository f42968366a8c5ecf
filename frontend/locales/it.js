// One flat bundle per language, merged from its areas.
import core from './it/core.js';
import dashboard from './it/dashboard.js';
import settings from './it/settings.js';
import catalog from './it/catalog.js';
import orders from './it/orders.js';
import leads from './it/leads.js';
import sync from './it/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
