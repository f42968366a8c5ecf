// One flat bundle per language, merged from its areas.
import core from './en/core.js';
import dashboard from './en/dashboard.js';
import settings from './en/settings.js';
import catalog from './en/catalog.js';
import orders from './en/orders.js';
import leads from './en/leads.js';
import sync from './en/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
