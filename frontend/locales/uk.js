// One flat bundle per language, merged from its areas.
import core from './uk/core.js';
import dashboard from './uk/dashboard.js';
import settings from './uk/settings.js';
import catalog from './uk/catalog.js';
import orders from './uk/orders.js';
import leads from './uk/leads.js';
import sync from './uk/sync.js';
import clients from './uk/clients.js';
import users from './uk/users.js';
import audit from './uk/audit.js';
import kit from './uk/kit.js';
import collab from './uk/collab.js';
import tasks from './uk/tasks.js';
import calendar from './uk/calendar.js';
import customfields from './uk/customfields.js';
import reports from './uk/reports.js';
import shell from './uk/shell.js';
import backups from './uk/backups.js';
import email from './uk/email.js';
import exchange from './uk/exchange.js';
import journal from './uk/journal.js';
import notify from './uk/notify.js';
import print from './uk/print.js';
import builtins from './uk/builtins.js';
import jobs from './uk/jobs.js';
import errors from './uk/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
