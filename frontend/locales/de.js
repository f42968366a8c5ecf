// One flat bundle per language, merged from its areas.
import core from './de/core.js';
import dashboard from './de/dashboard.js';
import settings from './de/settings.js';
import catalog from './de/catalog.js';
import orders from './de/orders.js';
import leads from './de/leads.js';
import sync from './de/sync.js';
import clients from './de/clients.js';
import users from './de/users.js';
import audit from './de/audit.js';
import kit from './de/kit.js';
import collab from './de/collab.js';
import tasks from './de/tasks.js';
import calendar from './de/calendar.js';
import customfields from './de/customfields.js';
import reports from './de/reports.js';
import shell from './de/shell.js';
import backups from './de/backups.js';
import email from './de/email.js';
import exchange from './de/exchange.js';
import journal from './de/journal.js';
import notify from './de/notify.js';
import print from './de/print.js';
import builtins from './de/builtins.js';
import jobs from './de/jobs.js';
import errors from './de/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
