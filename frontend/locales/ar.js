// One flat bundle per language, merged from its areas.
import core from './ar/core.js';
import dashboard from './ar/dashboard.js';
import settings from './ar/settings.js';

export default { ...core, ...dashboard, ...settings };
