// One flat bundle per language, merged from its areas.
import core from './fr/core.js';
import dashboard from './fr/dashboard.js';
import settings from './fr/settings.js';
import catalog from './fr/catalog.js';
import orders from './fr/orders.js';
import leads from './fr/leads.js';
import sync from './fr/sync.js';
import clients from './fr/clients.js';
import users from './fr/users.js';
import audit from './fr/audit.js';
import kit from './fr/kit.js';
import collab from './fr/collab.js';
import tasks from './fr/tasks.js';
import calendar from './fr/calendar.js';
import customfields from './fr/customfields.js';
import reports from './fr/reports.js';
import shell from './fr/shell.js';
import backups from './fr/backups.js';
import email from './fr/email.js';
import exchange from './fr/exchange.js';
import journal from './fr/journal.js';
import notify from './fr/notify.js';
import print from './fr/print.js';
import builtins from './fr/builtins.js';
import jobs from './fr/jobs.js';
import errors from './fr/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
