// One flat bundle per language, merged from its areas.
import core from './tr/core.js';
import dashboard from './tr/dashboard.js';
import settings from './tr/settings.js';
import catalog from './tr/catalog.js';
import orders from './tr/orders.js';
import leads from './tr/leads.js';
import sync from './tr/sync.js';
import clients from './tr/clients.js';
import users from './tr/users.js';
import audit from './tr/audit.js';
import kit from './tr/kit.js';
import collab from './tr/collab.js';
import tasks from './tr/tasks.js';
import calendar from './tr/calendar.js';
import customfields from './tr/customfields.js';
import reports from './tr/reports.js';
import shell from './tr/shell.js';
import backups from './tr/backups.js';
import email from './tr/email.js';
import exchange from './tr/exchange.js';
import journal from './tr/journal.js';
import notify from './tr/notify.js';
import print from './tr/print.js';
import builtins from './tr/builtins.js';
import jobs from './tr/jobs.js';
import errors from './tr/errors.js';

export default { ...core, ...dashboard, ...settings, ...catalog, ...orders, ...leads, ...sync, ...clients, ...users, ...audit, ...kit, ...collab, ...tasks, ...calendar, ...customfields, ...reports, ...shell, ...backups, ...email, ...exchange, ...journal, ...notify, ...print, ...builtins, ...jobs, ...errors };
