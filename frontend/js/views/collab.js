// Everything around access to client phone numbers: the access a user gave and got, bulk
// grants with their undo window, contact requests both ways, collaboration sessions and the
// disclosure log. The texts stay Russian in every language; only the navigation names the
// view in the user's one.
import {
  refreshExpiredContactAccess, myPermissions, checkPermission, currentUser, myContactAccessOverview, contactAccessLog,
  listClientContactGrants, revokeClientContact, listClientContactRequests, decideClientContactRequest,
  cancelContactRequest, previewContactScope, grantContactScope, revokeContactBulk, listCollabSessions,
  startCollabSession, acceptCollabSession, rejectCollabSession, endCollabSession, listUsers, listRoles, listShops,
  listClients,
} from '../api.js';
import {
  html, raw, mount, append, attrs, onAction, emptyState, errorText, showToast, showError, showSpinner, openModal,
  closeModal, confirmDialog, formatDateTime,
} from '../kit.js';
import {
  BULK_DURATIONS, BULK_DEFAULT_DURATION, SESSION_DURATIONS, SESSION_DEFAULT_DURATION, SCOPE_KINDS, SCOPE_DEFAULT_KIND,
  DEFAULT_TOPIC, UNDO_SECONDS, LOG_PAGE, SESSION_TICK_MS, SWITCH_CODENAMES, kindNeeds, requestStatusBadge,
  sessionStatusBadge, grantSourceText, remainingText, grantTerm, participantBadge, sessionActions, viewSwitches,
  tabsFor, currentTabOf, myGrants, batchesOf, figuresOf, readBulkForm, readSessionForm, userName, otherActiveUsers,
  undoLabel,
} from './collab-model.js';


// For as long as the page lives: the tab shown, and the ticking of the session tab.
let currentTab = 'access';
let sessionTimer = null;

function stopSessionTimer() {
  if (sessionTimer !== null) clearInterval(sessionTimer);
  sessionTimer = null;
}

const asList = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (v === undefined || v === null ? '' : String(v));
const orDash = (v) => text(v) || '—';
const badge = ({ tone, label }, tip) => html`<span class="badge ${tone}"${attrs({ title: tip })}>${label}</span>`;
const muted = (v) => html`<span class="muted">${v}</span>`;
const loading = (label) => html`<div class="empty">${label}</div>`;
const empty = (icon, heading, description, tone = 'neutral') =>
  raw(emptyState({ icon, title: heading, description, tone }));
const failure = (heading, err) => empty('alert', heading, errorText(err), 'danger');
const table = (head, body) => html`<div class="table-wrap list-table-wrap"><table class="data-table list-table">
  <thead><tr>${head.map((h) => html`<th>${h}</th>`)}</tr></thead><tbody>${body}</tbody></table></div>`;
const section = (heading, content) => html`<section class="collab-section"><h3 class="section-title">${heading}</h3>${content}</section>`;
const options = (list, chosen, emptyLabel) => html`${emptyLabel === undefined ? '' : html`<option value=""${attrs({ selected: chosen === '' })}>${emptyLabel}</option>`}${list.map((o) => html`<option value="${o.value}"${attrs({ selected: String(o.value) === chosen })}>${o.label}</option>`)}`;

// A superuser holds every codename, also those that no role of his lists.
async function loadSwitches() {
  let permissions = [];
  try {
    permissions = asList(await myPermissions());
  } catch (err) {
    showError(err);
  }
  const missing = SWITCH_CODENAMES.filter((c) => !permissions.includes(c));
  const held = await Promise.all(missing.map((c) => checkPermission(c).then((yes) => yes === true, () => false)));
  return viewSwitches(permissions, missing.filter((_, i) => held[i]));
}

export async function render(container) {
  stopSessionTimer();
  mount(container, html`<div class="collab-view crm-view">${loading('Загрузка…')}</div>`);
  await refreshExpiredContactAccess().catch(() => {});
  const switches = await loadSwitches();
  const tabs = tabsFor(switches);
  currentTab = currentTabOf(tabs, currentTab);

  const root = mount(container, html`<div class="collab-view crm-view">
    <div class="seg" role="tablist">${tabs.map((t) => html`<button type="button" role="tab" data-tab="${t.key}"
      class="${['seg-btn', t.key === currentTab && 'is-active']}" aria-selected="${t.key === currentTab}">${t.label}</button>`)}</div>
    ${tabs.map((t) => html`<div class="view-panel collab-panel" role="tabpanel" data-panel="${t.key}"${attrs({ hidden: t.key !== currentTab })}></div>`)}
  </div>`).firstElementChild;

  const filled = new Set();
  const panel = (key) => root.querySelector(`[data-panel="${key}"]`);
  const view = { switches, refresh: () => {} };
  const fill = (key) => {
    filled.add(key);
    // A fresh body per filling, so the buttons of an earlier one answer no more.
    const body = globalThis.document.createElement('div');
    body.className = 'collab-panel-body';
    panel(key).replaceChildren(body);
    FILLERS[key](body, view);
  };
  view.refresh = () => {
    if (!root.isConnected) return;
    filled.clear();
    fill(currentTab);
  };
  root.querySelector('.seg').addEventListener('click', (e) => {
    const btn = e.target.closest('.seg-btn');
    if (!btn) return;
    currentTab = btn.dataset.tab;
    for (const b of root.querySelectorAll('.seg-btn')) {
      const on = b === btn;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-selected', String(on));
    }
    for (const p of root.querySelectorAll('[data-panel]')) p.hidden = p.dataset.panel !== currentTab;
    if (!filled.has(currentTab)) fill(currentTab);
  });
  fill(currentTab);
}

// ---------- Доступы ----------

function accessTab(body, view) {
  showSpinner(body, 'Загрузка доступа…');
  Promise.all([myContactAccessOverview(), listClientContactGrants(null, false), currentUser()]).then(
    ([overview, grants, me]) => {
      if (body.isConnected) drawAccess(body, view, overview ?? {}, asList(grants), me ?? null);
    },
    (err) => mount(body, failure('Не удалось загрузить доступ', err)),
  );
}

function drawAccess(body, view, overview, grants, me) {
  const mine = myGrants(grants, me);
  const batches = batchesOf(mine);
  const received = asList(overview.grants);
  mount(body, html`
    <div class="page-actions collab-toolbar">
      ${view.switches.bulk
    ? html`<button type="button" class="btn primary" data-act="bulk">Массовая выдача…</button>`
    : muted('Массовая выдача недоступна: нет права.')}
      ${muted('Выдача сразу по группе, роли или точке — с окном отмены 10 секунд.')}
    </div>
    <div class="collab-figures">${figuresOf(overview).map((f) => html`<div class="collab-figure" data-figure="${f.key}">
      <div class="collab-figure__value">${f.value}</div><div class="collab-figure__label">${f.label}</div></div>`)}</div>
    ${section('Выданные мной разрешения', mine.length
    ? table(['Клиент', 'Кому', 'Источник', 'Срок', ''], mine.map((g, i) => html`<tr data-row="${i}">
        <td>${g.client_name}</td><td>${g.user_name}</td>
        <td>${grantSourceText(g)}${g.bulk_id ? html` ${badge({ tone: 'blue', label: 'партия' })}` : ''}</td>
        <td class="nowrap">${grantTerm(g)}</td>
        <td class="col-actions"><button type="button" class="btn small danger" data-act="revoke">Отозвать</button></td></tr>`))
    : empty('inbox', 'Вы пока никому не открывали контакты', 'Разрешения, выданные лично или мастером, появятся здесь.'))}
    ${batches.length ? section('Партии массовой выдачи', table(['Метка запуска', 'Разрешений', ''], batches.map((b, i) => html`<tr data-batch="${i}">
        <td class="muted mono">${b.bulkId}</td><td>${b.count}</td>
        <td class="col-actions"><button type="button" class="btn small danger" data-act="revoke-batch">Отозвать партию</button></td></tr>`))) : ''}
    ${section('Мои доступы к чужим карточкам', received.length
    ? table(['Клиент', 'От кого', 'Источник', 'Срок'], received.map((g) => html`<tr>
        <td>${g.client_name}</td><td>${orDash(g.granted_by_name)}</td><td>${grantSourceText(g)}</td>
        <td class="nowrap">${grantTerm(g)}</td></tr>`))
    : empty('search', 'Чужие контакты вам пока не открывали', 'Здесь появятся разрешения, выданные вам лично, по области или соработой.'))}`);

  onAction(body, {
    bulk: () => openBulkDialog(view),
    revoke: (btn) => {
      const g = mine[Number(btn.closest('tr').dataset.row)];
      if (!g) return;
      confirmDialog({
        title: 'Отозвать доступ',
        text: `Отозвать доступ к контакту карточки у ${text(g.user_name) || 'участника'}? Человек сразу увидит номер в маске.`,
        confirmText: 'Отозвать',
        onConfirm: async () => {
          await revokeClientContact(g.client_id, g.user_id);
          showToast('Доступ отозван', 'success');
          view.refresh();
        },
      });
    },
    'revoke-batch': (btn) => {
      const b = batches[Number(btn.closest('tr').dataset.batch)];
      if (!b) return;
      confirmDialog({
        title: 'Отозвать партию',
        text: 'Отозвать все разрешения этого запуска мастера? Личные разрешения и соработа не затрагиваются.',
        confirmText: 'Отозвать партию',
        onConfirm: async () => {
          const n = await revokeContactBulk(b.bulkId);
          showToast(`Отозвано разрешений: ${text(n)}`, 'success');
          view.refresh();
        },
      });
    },
  });
}

// ---------- Массовая выдача ----------

const skippedTable = (pairs) => (pairs.length
  ? table(['Карточка', 'Участник', 'Причина пропуска'], pairs.map((p) => html`<tr>
      <td>${p.client_name}</td><td>${p.user_name}</td><td>${p.reason}</td></tr>`))
  : '');

async function openBulkDialog(view) {
  let users;
  let roles;
  let shops;
  let me;
  try {
    [users, roles, shops, me] = await Promise.all([listUsers(), listRoles(), listShops(), currentUser()]);
  } catch (err) {
    showError(err);
    return;
  }
  const members = otherActiveUsers(users, me).map((u) => ({ value: u.id, label: userName(u) }));
  const roleOptions = asList(roles).map((r) => ({ value: r.id, label: text(r.name) }));
  const shopOptions = asList(shops).map((s) => ({ value: s.id, label: text(s.name) }));

  const targetFields = (kind) => {
    const needs = kindNeeds(kind);
    return html`${needs.user ? html`<div class="field"><label for="f-bulk-user">Участник</label>
        <select id="f-bulk-user" name="user">${options(members, '', '— выберите участника —')}</select></div>` : ''}
      ${needs.role ? html`<div class="field"><label for="f-bulk-role">Роль</label>
        <select id="f-bulk-role" name="role">${options(roleOptions, '', '— выберите роль —')}</select></div>` : ''}
      ${needs.shop ? html`<div class="field"><label for="f-bulk-shop">Торговая точка</label>
        <select id="f-bulk-shop" name="shop">${options(shopOptions, '', '— выберите точку —')}</select></div>` : ''}`;
  };

  const dialog = openModal({
    title: 'Массовая выдача доступа',
    wide: true,
    body: html`<form class="crm-form collab-bulk" novalidate>
      <div class="field"><label for="f-bulk-kind">Область выдачи</label>
        <select id="f-bulk-kind" name="kind">${options(SCOPE_KINDS, SCOPE_DEFAULT_KIND, '— не выбрано —')}</select></div>
      <div data-ref="targets">${targetFields(SCOPE_DEFAULT_KIND)}</div>
      <div class="field"><label for="f-bulk-ttl">Срок действия</label>
        <select id="f-bulk-ttl" name="ttl">${options(BULK_DURATIONS, BULK_DEFAULT_DURATION, '— выберите срок —')}</select></div>
      <div class="field"><label for="f-bulk-reason">Причина выдачи <span class="req">*</span></label>
        <textarea id="f-bulk-reason" name="reason" rows="2" required></textarea></div>
      <div class="field"><label class="checkbox-row"><input type="checkbox" name="limit"><span>Выдать только на выбранные карточки</span></label>
        <div class="muted small">Если не отмечать — доступ откроется ко всем вашим карточкам.</div>
        <div class="collab-cards" data-ref="cards" hidden></div></div>
      <div class="collab-preview" data-ref="preview"></div>
      <div class="form-actions">
        <button type="button" class="btn" data-act="close">Закрыть</button>
        <button type="button" class="btn" data-act="check">Проверить</button>
        <button type="button" class="btn primary" data-act="grant">Выдать доступ</button>
      </div>
    </form>`,
  });
  const form = dialog.querySelector('form');
  const part = (name) => form.querySelector(`[data-ref="${name}"]`);
  const preview = part('preview');
  const cards = part('cards');
  const grantBtn = form.querySelector('[data-act="grant"]');
  let cardsLoaded = false;

  form.elements.kind.addEventListener('change', () => {
    // The verdict that may have disabled granting is gone with the preview.
    preview.replaceChildren();
    grantBtn.disabled = false;
    mount(part('targets'), targetFields(form.elements.kind.value));
  });
  form.elements.limit.addEventListener('change', async () => {
    cards.hidden = !form.elements.limit.checked;
    if (!form.elements.limit.checked || cardsLoaded) return;
    cardsLoaded = true;
    mount(cards, muted('Загрузка…'));
    try {
      const own = asList(await listClients(null)).filter((c) => me !== null && c.created_by_id === me);
      mount(cards, own.length
        ? html`${own.map((c) => html`<label class="checkbox-row"><input type="checkbox" name="card" value="${c.id}" checked><span>${text(c.full_name) || 'карточка'}</span></label>`)}`
        : muted('У вас нет созданных карточек.'));
    } catch (err) {
      mount(cards, html`<div class="hint warn">${errorText(err)}</div>`);
    }
  });
  form.addEventListener('submit', (e) => e.preventDefault());

  const read = () => {
    const el = form.elements;
    const result = readBulkForm({
      kind: el.kind.value,
      user: el.user?.value,
      role: el.role?.value,
      shop: el.shop?.value,
      limit: el.limit.checked,
      cards: [...form.querySelectorAll('input[name="card"]:checked')].map((c) => c.value),
      ttl: el.ttl.value,
      reason: el.reason.value,
    });
    if (result.error) showToast(result.error, 'error', 5000);
    return result.value;
  };

  onAction(form, {
    close: () => closeModal(),
    check: async (btn) => {
      const v = read();
      if (!v) return;
      btn.disabled = true;
      try {
        const p = await previewContactScope(v.kind, v.targetId, v.shopId, v.cardIds);
        if (dialog.isConnected) {
          mount(preview, previewHtml(p ?? {}));
          grantBtn.disabled = Number(p?.to_grant) === 0;
        }
      } catch (err) {
        showError(err);
      } finally {
        btn.disabled = false;
      }
    },
    grant: async (btn) => {
      const v = read();
      if (!v) return;
      btn.disabled = true;
      let result;
      try {
        result = await grantContactScope(v.kind, v.targetId, v.shopId, v.cardIds, v.ttlHours, v.reason);
      } catch (err) {
        showError(err);
        btn.disabled = false;
        return;
      }
      closeModal();
      openResultDialog(result ?? {}, view);
    },
  });
}

function previewHtml(p) {
  const n = (v) => Number(v) || 0;
  return html`<div class="collab-preview__box">
    <div>Область: <b>${p.kind_label}</b></div>
    <div>${`Карточек: ${n(p.clients)} · участников: ${n(p.users)} · пар: ${n(p.pairs)}`}</div>
    <div class="collab-badges">${badge({ tone: 'green', label: `будет выдано ${n(p.to_grant)}` })}
      ${n(p.already) ? badge({ tone: 'gray', label: `уже есть ${n(p.already)}` }) : ''}
      ${n(p.skipped) ? badge({ tone: 'amber', label: `пропуск ${n(p.skipped)}` }) : ''}</div>
    ${n(p.to_grant) === 0 ? muted('Выдавать нечего: все пары уже имеют доступ или пропущены.') : ''}
    ${skippedTable(asList(p.samples))}
  </div>`;
}

function openResultDialog(result, view) {
  const skipped = asList(result.skipped);
  let timer = null;
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const dialog = openModal({
    title: 'Массовая выдача выполнена',
    wide: true,
    onClose: stop,
    body: html`<div class="crm-dialog">
      <p>Выдано разрешений: <b>${Number(result.granted) || 0}</b>. Уже было: <b>${Number(result.already) || 0}</b>.${skipped.length ? ` Пропущено: ${skipped.length}.` : ''}</p>
      ${skippedTable(skipped)}
      <div class="form-actions">
        <button type="button" class="btn" data-act="done">Готово</button>
        <button type="button" class="btn danger" data-act="undo">${undoLabel(UNDO_SECONDS)}</button>
      </div>
    </div>`,
  });
  const undo = dialog.querySelector('[data-act="undo"]');
  let left = UNDO_SECONDS;
  timer = setInterval(() => {
    if (!dialog.isConnected) {
      stop();
      return;
    }
    left -= 1;
    undo.textContent = undoLabel(left);
    if (left <= 0) {
      stop();
      undo.disabled = true;
    }
  }, 1000);
  onAction(dialog, {
    done: () => {
      stop();
      closeModal();
    },
    undo: async () => {
      stop();
      undo.disabled = true;
      try {
        const n = await revokeContactBulk(result.bulk_id);
        showToast(`Отменено разрешений: ${text(n)}`, 'success');
        closeModal();
        view.refresh();
      } catch (err) {
        showError(err);
        undo.disabled = false;
      }
    },
  });
}

// ---------- Запросы ----------

function requestsTab(body, view) {
  mount(body, loading('Загрузка заявок…'));
  Promise.all([listClientContactRequests('incoming'), listClientContactRequests('outgoing')]).then(
    ([incoming, outgoing]) => {
      if (body.isConnected) drawRequests(body, view, asList(incoming), asList(outgoing));
    },
    (err) => mount(body, failure('Не удалось загрузить заявки', err)),
  );
}

const requestStatusCell = (r) => html`${badge(requestStatusBadge(r.status))}
  ${r.status !== 'pending' && r.decided_by_name ? html` ${muted(r.decided_by_name)}` : ''}
  ${r.cancel_reason ? html` ${muted(r.cancel_reason)}` : ''}`;

function drawRequests(body, view, incoming, outgoing) {
  mount(body, html`
    ${section('Заявки ко мне', incoming.length
    ? table(['Клиент', 'Кто просит', 'Заметка', 'Подана', 'Статус', ''], incoming.map((r, i) => html`<tr data-in="${i}">
        <td>${r.client_name} ${muted(r.client_phone_masked)}</td><td>${r.requester_name}</td><td>${orDash(r.note)}</td>
        <td class="nowrap">${formatDateTime(r.created_at)}</td><td>${requestStatusCell(r)}</td>
        <td class="col-actions">${r.status === 'pending' && r.can_decide ? html`<div class="row-btns">
          <button type="button" class="btn small primary" data-act="approve">Разрешить</button>
          <button type="button" class="btn small danger" data-act="reject">Отклонить</button></div>` : ''}</td></tr>`))
    : empty('inbox', 'Заявок на ваш контакт нет', 'Когда коллега попросит телефон вашего клиента, заявка появится здесь.'))}
    ${section('Мои заявки', outgoing.length
    ? table(['Клиент', 'Заметка', 'Подана', 'Статус', ''], outgoing.map((r, i) => html`<tr data-out="${i}">
        <td>${r.client_name}</td><td>${orDash(r.note)}</td><td class="nowrap">${formatDateTime(r.created_at)}</td>
        <td>${requestStatusCell(r)}</td>
        <td class="col-actions">${r.can_cancel ? html`<button type="button" class="btn small" data-act="cancel">Отменить</button>` : ''}</td></tr>`))
    : empty('search', 'Вы не запрашивали чужие контакты', 'Заявку можно подать из карточки клиента, которую ведёт другой менеджер.'))}`);

  const inRow = (btn) => incoming[Number(btn.closest('tr').dataset.in)];
  onAction(body, {
    approve: async (btn) => {
      const r = inRow(btn);
      if (!r) return;
      btn.disabled = true;
      try {
        await decideClientContactRequest(r.id, true, null);
        showToast('Доступ открыт', 'success');
        view.refresh();
      } catch (err) {
        showError(err);
        btn.disabled = false;
      }
    },
    reject: (btn) => {
      const r = inRow(btn);
      if (!r) return;
      confirmDialog({
        title: 'Отклонить заявку',
        text: 'Человек увидит отказ. Заявку можно будет подать повторно.',
        confirmText: 'Отклонить',
        onConfirm: async () => {
          await decideClientContactRequest(r.id, false, null);
          showToast('Заявка отклонена', 'success');
          view.refresh();
        },
      });
    },
    cancel: (btn) => {
      const r = outgoing[Number(btn.closest('tr').dataset.out)];
      if (!r) return;
      confirmDialog({
        title: 'Отменить заявку',
        text: 'Отменить свою заявку на доступ к контакту?',
        confirmText: 'Отменить заявку',
        onConfirm: async () => {
          await cancelContactRequest(r.id, 'отменена автором');
          showToast('Заявка отменена', 'success');
          view.refresh();
        },
      });
    },
  });
}

// ---------- Соработа ----------

function sessionTab(body, view) {
  stopSessionTimer();
  mount(body, loading('Загрузка соработы…'));
  sessionTimer = setInterval(() => {
    if (!body.isConnected) {
      stopSessionTimer();
      return;
    }
    for (const el of body.querySelectorAll('[data-expires]')) el.textContent = remainingText(el.dataset.expires);
  }, SESSION_TICK_MS);
  listCollabSessions().then(
    (sessions) => {
      if (body.isConnected) drawSessions(body, view, asList(sessions));
    },
    (err) => mount(body, failure('Не удалось загрузить соработу', err)),
  );
}

const ACTION_BUTTONS = {
  accept: html`<button type="button" class="btn small primary" data-act="accept">Принять</button>`,
  reject: html`<button type="button" class="btn small" data-act="reject">Отклонить</button>`,
  end: html`<button type="button" class="btn small danger" data-act="end">Завершить</button>`,
};

function sessionCard(s, i) {
  const participants = asList(s.participants);
  return html`<div class="collab-session" data-session="${i}">
    <div class="collab-session__head"><b>${text(s.topic) || DEFAULT_TOPIC}</b> ${badge(sessionStatusBadge(s.status))}</div>
    <div class="muted">${`Организатор: ${text(s.owner_name)}${s.my_state === 'owner' ? ' (вы)' : ''}`}</div>
    <div class="muted">${`Карточки: ${s.all_cards ? 'все карточки организатора' : text(s.cards)}`} · ${`Срок: ${formatDateTime(s.expires_at)}`} · <span data-expires="${text(s.expires_at)}">${remainingText(s.expires_at)}</span></div>
    <div class="collab-badges">${participants.length
    ? participants.map((p, n) => html`${n ? ' ' : ''}${badge(participantBadge(p))}`)
    : muted('участников нет')}</div>
    ${sessionActions(s).length ? html`<div class="row-btns">${sessionActions(s).map((a) => ACTION_BUTTONS[a])}</div>` : ''}
  </div>`;
}

function drawSessions(body, view, sessions) {
  mount(body, html`
    <div class="page-actions collab-toolbar">
      ${view.switches.start
    ? html`<button type="button" class="btn primary" data-act="start">Начать соработу…</button>`
    : muted('Начать соработу недоступно: нет права.')}
      ${muted('Соработа открывает коллеге доступ к вашим карточкам на время сессии — личные разрешения не затрагиваются.')}
    </div>
    ${sessions.length
    ? html`<div class="collab-sessions">${sessions.map(sessionCard)}</div>`
    : empty('users', 'Активных соработ нет', 'Начните соработу, чтобы вместе принять заказ — доступ откроется на время сессии.')}`);

  const sessionOf = (btn) => sessions[Number(btn.closest('[data-session]').dataset.session)];
  onAction(body, {
    start: () => openStartDialog(view),
    accept: async (btn) => {
      const s = sessionOf(btn);
      if (!s) return;
      btn.disabled = true;
      try {
        await acceptCollabSession(s.id);
        showToast('Приглашение принято', 'success');
        view.refresh();
      } catch (err) {
        showError(err);
        btn.disabled = false;
      }
    },
    reject: (btn) => {
      const s = sessionOf(btn);
      if (!s) return;
      confirmDialog({
        title: 'Отклонить приглашение',
        text: 'Отказаться от участия в соработе?',
        confirmText: 'Отклонить',
        onConfirm: async () => {
          await rejectCollabSession(s.id);
          showToast('Приглашение отклонено', 'success');
          view.refresh();
        },
      });
    },
    end: (btn) => {
      const s = sessionOf(btn);
      if (!s) return;
      confirmDialog({
        title: 'Завершить соработу',
        text: 'Доступ участников к вашим карточкам закроется сразу.',
        confirmText: 'Завершить',
        onConfirm: async () => {
          await endCollabSession(s.id);
          showToast('Соработа завершена', 'success');
          view.refresh();
        },
      });
    },
  });
}

async function openStartDialog(view) {
  let users;
  let me;
  try {
    [users, me] = await Promise.all([listUsers(), currentUser()]);
  } catch (err) {
    showError(err);
    return;
  }
  const candidates = otherActiveUsers(users, me);
  if (!candidates.length) {
    showToast('Нет активных участников, кроме вас', 'error', 5000);
    return;
  }
  const dialog = openModal({
    title: 'Начать соработу',
    wide: true,
    body: html`<form class="crm-form collab-start" novalidate>
      <div class="field"><label for="f-collab-topic">Тема соработы</label>
        <input type="text" id="f-collab-topic" name="topic" value="${DEFAULT_TOPIC}"></div>
      <div class="field"><label for="f-collab-ttl">Срок сессии</label>
        <select id="f-collab-ttl" name="ttl">${options(SESSION_DURATIONS, SESSION_DEFAULT_DURATION, '— выберите срок —')}</select></div>
      <div class="field"><label>Участники</label>
        ${candidates.map((u) => html`<label class="checkbox-row"><input type="checkbox" name="participant" value="${u.id}"><span>${userName(u)}</span></label>`)}
        <div class="muted small">Доступ откроется ко всем вашим карточкам на время сессии. Личные разрешения не затрагиваются.</div></div>
      <div class="form-actions">
        <button type="button" class="btn" data-act="close">Закрыть</button>
        <button type="button" class="btn primary" data-act="start">Начать соработу</button>
      </div>
    </form>`,
  });
  const form = dialog.querySelector('form');
  form.addEventListener('submit', (e) => e.preventDefault());
  onAction(form, {
    close: () => closeModal(),
    start: async (btn) => {
      const result = readSessionForm({
        topic: form.elements.topic.value,
        ttl: form.elements.ttl.value,
        participants: [...form.querySelectorAll('input[name="participant"]:checked')].map((c) => c.value),
      });
      if (result.error) {
        showToast(result.error, 'error', 5000);
        return;
      }
      const v = result.value;
      btn.disabled = true;
      try {
        await startCollabSession(v.topic, v.ttlHours, v.participantIds, []);
      } catch (err) {
        showError(err);
        btn.disabled = false;
        return;
      }
      closeModal();
      showToast('Соработа начата, приглашения отправлены', 'success');
      view.refresh();
    },
  });
}

// ---------- Журнал ----------

function logTab(body) {
  mount(body, html`
    <div class="page-actions collab-toolbar">${muted('Каждое раскрытие телефона фиксируется: кто смотрел, чья карточка и на каком основании.')}</div>
    <div class="collab-log" data-ref="rows"></div>
    <div class="collab-more"><button type="button" class="btn" data-act="more">Показать ещё</button></div>`);
  const rowsEl = body.querySelector('[data-ref="rows"]');
  const more = body.querySelector('[data-act="more"]');
  let shown = 0;
  const load = async () => {
    more.disabled = true;
    more.textContent = 'Загрузка…';
    const first = shown === 0;
    try {
      const page = asList(await contactAccessLog(LOG_PAGE, shown));
      if (first && page.length === 0) {
        mount(rowsEl, empty('list', 'Журнал пуст', 'Здесь появятся выдачи, отзывы и просмотры телефонов.'));
        more.hidden = true;
      } else {
        if (first) {
          mount(rowsEl, table(['Время', 'Действие', 'Клиент', 'Кому', 'Кто', 'Источник', 'Причина'], ''));
        }
        append(rowsEl.querySelector('tbody'), html`${page.map((e) => html`<tr>
          <td class="muted nowrap">${formatDateTime(e.timestamp)}</td><td>${text(e.action_label) || text(e.action)}</td>
          <td>${orDash(e.client_name)}</td><td>${orDash(e.target_user_name)}</td><td>${orDash(e.actor_name)}</td>
          <td class="muted">${text(e.source_label)}</td><td class="muted">${text(e.reason)}</td></tr>`)}`);
        shown += page.length;
        if (page.length < LOG_PAGE) more.hidden = true;
      }
    } catch (err) {
      if (first) {
        mount(rowsEl, failure('Не удалось загрузить журнал', err));
        more.hidden = true;
      } else {
        showError(err);
      }
    }
    more.disabled = false;
    more.textContent = 'Показать ещё';
  };
  onAction(body, { more: load });
  load();
}

const FILLERS = { access: accessTab, requests: requestsTab, session: sessionTab, log: logTab };
