// One flat bundle per language, merged from its areas.
import core from './kk/core.js';
import dashboard from './kk/dashboard.js';
import settings from './kk/settings.js';
import catalog from './kk/catalog.js';
import orders from './kk/orders.js';
import leads from './kk/leads.js';
import sync from './kk/sync.js';
import clients from './kk/clients.js';
import users from './kk/users.js';
import audit from './kk/audit.js';
import kit from './kk/kit.js';
import collab from './kk/collab.js';
import tasks from './kk/tasks.js';
import calendar from './kk/calendar.js';
import customfields from './kk/customfields.js';
import reports from './kk/reports.js';
import shell from './kk/shell.js';
import backups from './kk/backups.js';
import email from './kk/email.js';
import exchange from './kk/exchange.js';
import journal from './kk/journal.js';
import notify from './kk/notify.js';
import print from './kk/print.js';
import builtins from './kk/builtins.js';
import jobs from './kk/jobs.js';
import errors from './kk/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
