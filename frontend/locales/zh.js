// One flat bundle per language, merged from its areas.
import core from './zh/core.js';
import dashboard from './zh/dashboard.js';
import settings from './zh/settings.js';
import catalog from './zh/catalog.js';
import orders from './zh/orders.js';
import leads from './zh/leads.js';
import sync from './zh/sync.js';
import clients from './zh/clients.js';
import users from './zh/users.js';
import audit from './zh/audit.js';
import kit from './zh/kit.js';
import collab from './zh/collab.js';
import tasks from './zh/tasks.js';
import calendar from './zh/calendar.js';
import customfields from './zh/customfields.js';
import reports from './zh/reports.js';
import shell from './zh/shell.js';
import backups from './zh/backups.js';
import email from './zh/email.js';
import exchange from './zh/exchange.js';
import journal from './zh/journal.js';
import notify from './zh/notify.js';
import print from './zh/print.js';
import builtins from './zh/builtins.js';
import jobs from './zh/jobs.js';
import errors from './zh/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
