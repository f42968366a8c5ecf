// One flat bundle per language, merged from its areas.
import core from './ar/core.js';
import dashboard from './ar/dashboard.js';
import settings from './ar/settings.js';
import catalog from './ar/catalog.js';
import orders from './ar/orders.js';
import leads from './ar/leads.js';
import sync from './ar/sync.js';
import clients from './ar/clients.js';
import users from './ar/users.js';
import audit from './ar/audit.js';
import kit from './ar/kit.js';
import collab from './ar/collab.js';
import tasks from './ar/tasks.js';
import calendar from './ar/calendar.js';
import customfields from './ar/customfields.js';
import reports from './ar/reports.js';
import shell from './ar/shell.js';
import backups from './ar/backups.js';
import email from './ar/email.js';
import exchange from './ar/exchange.js';
import journal from './ar/journal.js';
import notify from './ar/notify.js';
import print from './ar/print.js';
import builtins from './ar/builtins.js';
import jobs from './ar/jobs.js';
import errors from './ar/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
