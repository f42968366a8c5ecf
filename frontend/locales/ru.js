// One flat bundle per language, merged from its areas.
import core from './ru/core.js';
import dashboard from './ru/dashboard.js';
import settings from './ru/settings.js';
import catalog from './ru/catalog.js';
import orders from './ru/orders.js';
import leads from './ru/leads.js';
import sync from './ru/sync.js';
import clients from './ru/clients.js';
import users from './ru/users.js';
import audit from './ru/audit.js';
import kit from './ru/kit.js';
import collab from './ru/collab.js';
import tasks from './ru/tasks.js';
import calendar from './ru/calendar.js';
import customfields from './ru/customfields.js';
import reports from './ru/reports.js';
import shell from './ru/shell.js';
import backups from './ru/backups.js';
import email from './ru/email.js';
import exchange from './ru/exchange.js';
import journal from './ru/journal.js';
import notify from './ru/notify.js';
import print from './ru/print.js';
import builtins from './ru/builtins.js';
import jobs from './ru/jobs.js';
import errors from './ru/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
