// One flat bundle per language, merged from its areas.
import core from './es/core.js';
import dashboard from './es/dashboard.js';
import settings from './es/settings.js';
import catalog from './es/catalog.js';
import orders from './es/orders.js';
import leads from './es/leads.js';
import sync from './es/sync.js';
import clients from './es/clients.js';
import users from './es/users.js';
import audit from './es/audit.js';
import kit from './es/kit.js';
import collab from './es/collab.js';
import tasks from './es/tasks.js';
import calendar from './es/calendar.js';
import customfields from './es/customfields.js';
import reports from './es/reports.js';
import shell from './es/shell.js';
import backups from './es/backups.js';
import email from './es/email.js';
import exchange from './es/exchange.js';
import journal from './es/journal.js';
import notify from './es/notify.js';
import print from './es/print.js';
import builtins from './es/builtins.js';
import jobs from './es/jobs.js';
import errors from './es/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
