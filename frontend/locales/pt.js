// One flat bundle per language, merged from its areas.
import core from './pt/core.js';
import dashboard from './pt/dashboard.js';
import settings from './pt/settings.js';
import catalog from './pt/catalog.js';
import orders from './pt/orders.js';
import leads from './pt/leads.js';
import sync from './pt/sync.js';
import clients from './pt/clients.js';
import users from './pt/users.js';
import audit from './pt/audit.js';
import kit from './pt/kit.js';
import collab from './pt/collab.js';
import tasks from './pt/tasks.js';
import calendar from './pt/calendar.js';
import customfields from './pt/customfields.js';
import reports from './pt/reports.js';
import shell from './pt/shell.js';
import backups from './pt/backups.js';
import email from './pt/email.js';
import exchange from './pt/exchange.js';
import journal from './pt/journal.js';
import notify from './pt/notify.js';
import print from './pt/print.js';
import builtins from './pt/builtins.js';
import jobs from './pt/jobs.js';
import errors from './pt/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
