// One flat bundle per language, merged from its areas.
import core from './it/core.js';
import dashboard from './it/dashboard.js';
import settings from './it/settings.js';
import catalog from './it/catalog.js';
import orders from './it/orders.js';
import leads from './it/leads.js';
import sync from './it/sync.js';
import clients from './it/clients.js';
import users from './it/users.js';
import audit from './it/audit.js';
import kit from './it/kit.js';
import collab from './it/collab.js';
import tasks from './it/tasks.js';
import calendar from './it/calendar.js';
import customfields from './it/customfields.js';
import reports from './it/reports.js';
import shell from './it/shell.js';
import backups from './it/backups.js';
import email from './it/email.js';
import exchange from './it/exchange.js';
import journal from './it/journal.js';
import notify from './it/notify.js';
import print from './it/print.js';
import builtins from './it/builtins.js';
import jobs from './it/jobs.js';
import errors from './it/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
