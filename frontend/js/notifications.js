// The bell in the top bar: what needs attention (overdue tasks, low stock,
// new leads, contact requests), refreshed every minute, plus notifications
// pushed by the back end, shown as toasts, and the long jobs whose dialog or card the user left.
import { invokeCommand, listenEvent } from './bridge.js';
import { listClientContactRequests, listLeads, listLowStock, listTasks } from './api.js';
import { onLocaleChange, pluralForm, t } from './i18n.js';
import { formatDateTime, html, isoDayText, keepInWindow, localDay, ltrText, mount, onAction, showToast, text } from './kit.js';
import { isViewAvailable } from './shell.js';
import { composePush } from './push-notice.js';
import { cancelJob, dismissJob, followBackgroundJobs, jobCentreMarkup, onJobsChanged, trackedJobs } from './kit/jobs.js';

const REFRESH_MS = 60000;
const DETAIL_LINES = 3;

const emptyState = () => ({ overdue: [], lowStock: [], newLeads: [], contactReqs: [], hadError: false });

let state = emptyState();
let mounted = false;
let onNavigate = () => {};
let button = null;
let badge = null;
let panel = null;

/**
 * The centre's state from the settled lists. A list is { ok, value } or
 * { ok: false, error }.
 */
function buildState({ tasks, lowStock, leads, requests }, today = localDay()) {
  const list = (r) => (r?.ok && Array.isArray(r.value) ? r.value : []);
  const failed = (r) => Boolean(r && !r.ok);
  const overdue = list(tasks)
    .filter((task) => task?.status !== 'done' && task?.due_date && text(task.due_date).slice(0, 10) < today)
    .sort((a, b) => (text(a.due_date) < text(b.due_date) ? -1 : text(a.due_date) > text(b.due_date) ? 1 : 0));
  const newLeads = list(leads)
    .filter((l) => l?.status === 'new')
    .sort((a, b) => {
      const x = text(a.created_at);
      const y = text(b.created_at);
      return x < y ? 1 : x > y ? -1 : 0;
    });
  return {
    overdue,
    lowStock: list(lowStock),
    newLeads,
    contactReqs: list(requests).filter((r) => r?.status === 'pending'),
    hadError: failed(tasks) || failed(lowStock) || failed(leads),
  };
}

const settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );

async function collectNotifications() {
  const warehouse = isViewAvailable('warehouse');
  const collab = isViewAvailable('collab');
  const skipped = Promise.resolve({ ok: true, value: [] });
  const [tasks, lowStock, leads, requests] = await Promise.all([
    settle(listTasks(null)),
    warehouse ? settle(listLowStock(null, null)) : skipped,
    settle(listLeads(null)),
    collab ? settle(listClientContactRequests('incoming')) : skipped,
  ]);
  return buildState({ tasks, lowStock, leads, requests });
}

function visible() {
  return {
    ...state,
    lowStock: isViewAvailable('warehouse') ? state.lowStock : [],
    contactReqs: isViewAvailable('collab') ? state.contactReqs : [],
    jobs: trackedJobs(),
  };
}

const itemCount = (s) => s.overdue.length + s.lowStock.length + s.newLeads.length + s.contactReqs.length
  + (s.jobs?.length ?? 0);

const badgeText = (n) => (n > 99 ? '99+' : String(n));

function shortDate(due) {
  const day = text(due).slice(0, 10);
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  return m ? ltrText(isoDayText(day)) : day;
}

function listGroup(go, color, title, items, line) {
  const more = items.length > DETAIL_LINES
    ? html`<li class="notif-more">${t('shell.notif.more', 'и ещё {count}', { count: items.length - DETAIL_LINES })}</li>`
    : '';
  return html`<button type="button" class="notif-group" data-act="go" data-go="${go}"><div class="notif-group-head"><span
    class="${['badge', color]}">${items.length}</span><span class="notif-group-title">${title}</span></div><ul
    class="notif-detail">${items.slice(0, DETAIL_LINES).map((item) => html`<li>${line(item)}</li>`)}${more}</ul></button>`;
}

function panelMarkup(s) {
  const parts = [];
  if (!itemCount(s)) parts.push(html`<div class="notif-empty">${t('shell.notif.none', 'Всё в порядке — новых уведомлений нет')}</div>`);
  if (s.jobs?.length) {
    parts.push(html`<div class="notif-jobs"><div class="notif-jobs-title">${t('jobs.centre.title', 'Задания')}</div>${s.jobs.map(jobCentreMarkup)}</div>`);
  }
  if (s.overdue.length) {
    parts.push(listGroup('tasks', 'red', t('shell.notif.overdue', 'Просроченные задачи'), s.overdue, (task) =>
      t('shell.notif.overdueLine', '{title} — до {date}', {
        title: task.title || t('shell.notif.task', 'Задача #{id}', { id: text(task.id) }),
        date: shortDate(task.due_date),
      })));
  }
  if (s.lowStock.length) {
    const n = s.lowStock.length;
    const items = pluralForm(n, [
      t('shell.notif.item.one', 'позиция'), t('shell.notif.item.few', 'позиции'), t('shell.notif.item.many', 'позиций'),
    ]);
    parts.push(html`<button type="button" class="notif-group" data-act="go" data-go="warehouse"><div class="notif-group-head"><span
      class="badge amber">${n}</span><span class="notif-group-title">${t('shell.notif.lowStock', 'Низкий остаток')}</span></div><div
      class="notif-group-detail">${t('shell.notif.lowStockLine', '{count} {items} ниже порога', { count: n, items })}</div></button>`);
  }
  if (s.newLeads.length) {
    parts.push(listGroup('leads', 'blue', t('shell.notif.newLeads', 'Необработанные лиды'), s.newLeads, (l) =>
      `${l.full_name || t('shell.notif.lead', 'Лид #{id}', { id: text(l.id) })}${l.created_at ? ` · ${formatDateTime(l.created_at)}` : ''}`));
  }
  if (s.contactReqs.length) {
    parts.push(listGroup('collab', 'amber', t('shell.notif.contactRequests', 'Запросы на контакт'), s.contactReqs, (r) =>
      `${r.client_name || t('shell.notif.client', 'Клиент #{id}', { id: text(r.client_id) })}`
      + `${r.requester_name ? t('shell.notif.asks', ' — просит {name}', { name: r.requester_name }) : ''}`
      + `${r.created_at ? ` · ${formatDateTime(r.created_at)}` : ''}`));
  }
  if (s.hadError) parts.push(html`<div class="notif-hint">${t('shell.notif.partial', 'Часть данных не загрузилась — обновите позже')}</div>`);
  return html`${parts}`;
}

function render() {
  const s = visible();
  const n = itemCount(s);
  if (badge) {
    badge.hidden = n === 0;
    badge.textContent = badgeText(n);
  }
  if (panel && !panel.hidden) mount(panel, panelMarkup(s));
}

export async function refreshNotifications() {
  try {
    state = await collectNotifications();
  } catch {
    state = { ...emptyState(), hadError: true };
  }
  render();
}

function closePanel() {
  if (!panel || panel.hidden) return;
  panel.hidden = true;
  button?.setAttribute('aria-expanded', 'false');
}

function openPanel() {
  panel.hidden = false;
  button.setAttribute('aria-expanded', 'true');
  render();
  keepInWindow(panel);
  refreshNotifications();
}

// The desktop shell may offer system notifications; without the facility the toast is all.
async function systemNotify(title, body) {
  try {
    let granted = await invokeCommand('plugin:notification|is_permission_granted');
    if (!granted) granted = (await invokeCommand('plugin:notification|request_permission')) === 'granted';
    if (!granted) return;
    await invokeCommand('plugin:notification|notify', { options: { title, body } });
  } catch {
    /* no facility */
  }
}

async function handlePushedNotification(payload) {
  // Composed here from the notice's values, so it reads in the interface's language.
  const composed = composePush(payload);
  const title = text(composed.title) || t('shell.notif.default', 'Уведомление');
  const body = text(composed.body).trim();
  try {
    showToast(body ? `${title}: ${body.replaceAll('\n', ' · ')}` : title, 'info');
  } catch {
    /* the centre keeps working */
  }
  await systemNotify(title, body);
  await refreshNotifications();
}

export function mountNotificationCentre(navigateTo) {
  const root = document.getElementById('notif-root');
  if (mounted || !root) return;
  mounted = true;
  if (typeof navigateTo === 'function') onNavigate = navigateTo;

  button = document.createElement('button');
  button.id = 'notif-btn';
  button.type = 'button';
  button.className = 'btn notif-btn';
  // Mounted before the language is known: the tooltip follows each change of language.
  const name = () => {
    button.title = t('shell.notif.title', 'Уведомления');
    button.setAttribute('aria-label', t('shell.notif.title', 'Уведомления'));
  };
  name();
  onLocaleChange(name);
  button.setAttribute('aria-expanded', 'false');
  button.innerHTML =
    '<svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
    '<path d="M6 16v-5a6 6 0 0 1 12 0v5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/></svg>';
  badge = document.createElement('span');
  badge.id = 'notif-count';
  badge.className = 'notif-count';
  badge.hidden = true;
  badge.textContent = '0';
  button.appendChild(badge);

  panel = document.createElement('div');
  panel.id = 'notif-panel';
  panel.className = 'notif-panel';
  panel.hidden = true;
  root.append(button, panel);

  button.dataset.act = 'toggle';
  // An action's click goes no further: the document's closing listener would take a row drawn
  // again meanwhile for a click outside the centre.
  onAction(root, {
    toggle: (_el, e) => {
      e.stopPropagation();
      if (panel.hidden) openPanel();
      else closePanel();
    },
    'job-cancel': (jobButton, e) => {
      e.stopPropagation();
      jobButton.disabled = true;
      cancelJob(jobButton.dataset.jobCancel);
    },
    'job-dismiss': (jobButton, e) => {
      e.stopPropagation();
      dismissJob(jobButton.dataset.jobDismiss);
    },
    go: (group, e) => {
      e.stopPropagation();
      closePanel();
      Promise.resolve()
        .then(() => onNavigate(group.dataset.go))
        .catch((err) => console.warn('view render failed:', err));
    },
  });
  document.addEventListener('click', (e) => {
    if (!panel.hidden && !root.contains(e.target)) closePanel();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closePanel();
  });

  refreshNotifications();
  setInterval(refreshNotifications, REFRESH_MS);
  onJobsChanged(render);
  followBackgroundJobs();
  listenEvent('notify://push', ({ payload }) => handlePushedNotification(payload)).catch(() => {
    /* pushes then only arrive through the periodic refresh */
  });
}
