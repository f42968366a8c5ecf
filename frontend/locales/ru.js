// One flat bundle per language, merged from its areas.
import core from './ru/core.js';
import dashboard from './ru/dashboard.js';
import settings from './ru/settings.js';
import catalog from './ru/catalog.js';
import orders from './ru/orders.js';
import leads from './ru/leads.js';
import sync from './ru/sync.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync };
