// One flat bundle per language, merged from its areas.
import core from './en/core.js';
import dashboard from './en/dashboard.js';
import settings from './en/settings.js';
import catalog from './en/catalog.js';
import orders from './en/orders.js';
import leads from './en/leads.js';
import sync from './en/sync.js';
import clients from './en/clients.js';
import users from './en/users.js';
import audit from './en/audit.js';
import kit from './en/kit.js';
import collab from './en/collab.js';
import tasks from './en/tasks.js';
import calendar from './en/calendar.js';
import customfields from './en/customfields.js';
import reports from './en/reports.js';
import shell from './en/shell.js';
import backups from './en/backups.js';
import email from './en/email.js';
import exchange from './en/exchange.js';
import journal from './en/journal.js';
import notify from './en/notify.js';
import print from './en/print.js';
import builtins from './en/builtins.js';
import jobs from './en/jobs.js';
import errors from './en/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
