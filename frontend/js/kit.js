// Shared building blocks of every view, one module per concern under kit/, all
// importable from here: markup templates and escaping, formatters, statuses, the
// toast and modals, icons, form fields, empty and loading states, the list view, the
// built-in roles' names and the other names the program gives itself, running a long command as
// a job with its progress bar.
export * from './kit/html.js';
export * from './kit/text.js';
export * from './kit/format.js';
export * from './kit/numbers.js';
export * from './kit/status.js';
export * from './kit/overlay.js';
export * from './kit/icons.js';
export * from './kit/forms.js';
export * from './kit/states.js';
export * from './kit/list.js';
export * from './kit/roles.js';
export * from './kit/builtins.js';
export * from './kit/jobs.js';
