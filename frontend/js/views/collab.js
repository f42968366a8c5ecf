// Everything around access to client phone numbers: the access a user gave and got, bulk
// grants with their undo window, contact requests both ways, collaboration sessions and the
// disclosure log. Texts that come from the back end (labels of sources, actions, scopes) are
// shown as they come.
import {
  refreshExpiredContactAccess, myPermissions, checkPermission, currentUser, myContactAccessOverview, contactAccessLog,
  listClientContactGrants, revokeClientContact, listClientContactRequests, decideClientContactRequest,
  cancelContactRequest, previewContactScope, grantContactScope, revokeContactBulk, listCollabSessions,
  startCollabSession, acceptCollabSession, rejectCollabSession, endCollabSession, listUsers, listRoles, listShops,
  listClients,
} from '../api.js';
import {
  html, raw, mount, attrs, onAction, emptyState, errorText, showToast, showError, openModal, closeModal, confirmDialog,
  formatDateTime, loadList, listView, text, asList, shownAccounts, joinedAccountName,
  ltr,
  orDash,
} from '../kit.js';
import { t } from '../i18n.js';
import {
  bulkDurations, BULK_DEFAULT_DURATION, sessionDurations, SESSION_DEFAULT_DURATION, scopeKinds, SCOPE_DEFAULT_KIND,
  defaultTopic, UNDO_SECONDS, LOG_PAGE, SESSION_TICK_MS, SWITCH_CODENAMES, kindNeeds, requestStatusBadge,
  sessionStatusBadge, grantSourceText, remainingText, grantTerm, participantBadge, sessionActions, viewSwitches,
  logSourceText, logActionText, scopeKindText, tabsFor, currentTabOf, myGrants, batchesOf, figuresOf, readBulkForm, readSessionForm, userName, otherActiveUsers,
  undoLabel,
} from './collab-model.js';


// For as long as the page lives: the tab shown, and the ticking of the session tab.
let currentTab = 'access';
let sessionTimer = null;

function stopSessionTimer() {
  if (sessionTimer !== null) clearInterval(sessionTimer);
  sessionTimer = null;
}

const badge = ({ tone, label }, tip) => html`<span class="badge ${tone}"${attrs({ title: tip })}>${label}</span>`;
const muted = (v) => html`<span class="muted">${v}</span>`;
const empty = (icon, heading, description, tone = 'neutral') =>
  raw(emptyState({ icon, title: heading, description, tone }));
const table = (head, body) => html`<div class="table-wrap list-table-wrap"><table class="data-table list-table">
  <thead><tr>${head.map((h) => html`<th>${h}</th>`)}</tr></thead><tbody>${body}</tbody></table></div>`;
const section = (heading, ref) => html`<section class="collab-section"><h3 class="section-title">${heading}</h3>
  <div data-list="${ref}"></div></section>`;
const col = (title, cell, className) => ({ title, cell, className });

/** One list of a tab through the shared list view: columns, row buttons and its empty state. */
function sectionList(body, ref, spec) {
  return listView(body.querySelector(`[data-list="${ref}"]`), { className: 'collab-list', ...spec });
}

/** A tab's data through the shared loader: a skeleton meanwhile, an error with its retry. */
const loadTab = (body, view, load, errorTitle) => loadList(body, {
  load, columns: 5, errorTitle, retry: () => view.refresh(),
});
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
  const switches = await loadList(container, {
    load: async () => {
      await refreshExpiredContactAccess().catch(() => {});
      return loadSwitches();
    },
    columns: 4,
    className: 'collab-view crm-view',
    retry: () => render(container),
  });
  if (!switches) return;
  const tabs = tabsFor(switches);
  currentTab = currentTabOf(tabs, currentTab);

  const root = mount(container, html`<div class="collab-view crm-view">
    <div class="seg" role="tablist">${tabs.map((tab) => html`<button type="button" role="tab" data-act="tab" data-tab="${tab.key}"
      class="${['seg-btn', tab.key === currentTab && 'is-active']}" aria-selected="${tab.key === currentTab}">${tab.label}</button>`)}</div>
    ${tabs.map((tab) => html`<div class="view-panel collab-panel" role="tabpanel" data-panel="${tab.key}"${attrs({ hidden: tab.key !== currentTab })}></div>`)}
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
  onAction(root.querySelector('.seg'), { tab: (btn) => {
    currentTab = btn.dataset.tab;
    for (const b of root.querySelectorAll('.seg-btn')) {
      const on = b === btn;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-selected', String(on));
    }
    for (const p of root.querySelectorAll('[data-panel]')) p.hidden = p.dataset.panel !== currentTab;
    if (!filled.has(currentTab)) fill(currentTab);
  } });
  fill(currentTab);
}

// ---------- Доступы ----------

async function accessTab(body, view) {
  const data = await loadTab(body, view, () => Promise.all([myContactAccessOverview(), listClientContactGrants(null, false), currentUser()]),
    t('view.collab.access.loadError', 'Не удалось загрузить доступ'));
  if (!data || !body.isConnected) return;
  const [overview, grants, me] = data;
  drawAccess(body, view, overview ?? {}, asList(grants), me ?? null);
}

function drawAccess(body, view, overview, grants, me) {
  const mine = myGrants(grants, me);
  const batches = batchesOf(mine);
  const received = asList(overview.grants);
  mount(body, html`
    <div class="page-actions collab-toolbar">
      ${view.switches.bulk
    ? html`<button type="button" class="btn primary" data-act="bulk">${t('view.collab.bulk.open', 'Массовая выдача…')}</button>`
    : muted(t('view.collab.bulk.denied', 'Массовая выдача недоступна: нет права.'))}
      ${muted(t('view.collab.bulk.hint', 'Выдача сразу по группе, роли или точке — с окном отмены 10 секунд.'))}
    </div>
    <div class="collab-figures">${figuresOf(overview).map((f) => html`<div class="collab-figure" data-figure="${f.key}">
      <div class="collab-figure__value">${f.value}</div><div class="collab-figure__label">${f.label}</div></div>`)}</div>
    ${section(t('view.collab.access.mine', 'Выданные мной разрешения'), 'mine')}
    ${batches.length ? section(t('view.collab.access.batches', 'Партии массовой выдачи'), 'batches') : ''}
    ${section(t('view.collab.access.received', 'Мои доступы к чужим карточкам'), 'received')}`);
  onAction(body.querySelector('.collab-toolbar'), { bulk: () => openBulkDialog(view) });

  const client = col(t('view.collab.col.client', 'Клиент'), (g) => g.client_name);
  const source = col(t('view.collab.col.source', 'Источник'), (g) => grantSourceText(g));
  const term = col(t('view.collab.col.term', 'Срок'), (g) => grantTerm(g), 'nowrap');
  sectionList(body, 'mine', {
    columns: [
      client,
      col(t('view.collab.col.to', 'Кому'), (g) => joinedAccountName(g.user_name)),
      col(source.title, (g) => html`${grantSourceText(g)}${g.bulk_id ? html` ${badge({ tone: 'blue', label: t('view.collab.batchBadge', 'партия') })}` : ''}`),
      term,
    ],
    rowActions: () => [{ act: 'revoke', label: t('view.collab.act.revoke', 'Отозвать'), tone: 'danger' }],
    rows: mine,
    empty: {
      none: {
        icon: 'inbox',
        title: t('view.collab.access.mineEmpty', 'Вы пока никому не открывали контакты'),
        description: t('view.collab.access.mineEmptyDesc', 'Разрешения, выданные лично или мастером, появятся здесь.'),
      },
    },
    on: { revoke: (g) => g && confirmRevoke(g, view) },
  });
  if (batches.length) {
    sectionList(body, 'batches', {
      columns: [
        col(t('view.collab.col.bulkId', 'Метка запуска'), (b) => b.bulkId, 'muted mono'),
        col(t('view.collab.col.count', 'Разрешений'), (b) => b.count),
      ],
      key: (b) => b.bulkId,
      rowActions: () => [{ act: 'revoke-batch', label: t('view.collab.act.revokeBatch', 'Отозвать партию'), tone: 'danger' }],
      rows: batches,
      on: { 'revoke-batch': (b) => b && confirmRevokeBatch(b, view) },
    });
  }
  sectionList(body, 'received', {
    columns: [client, col(t('view.collab.col.from', 'От кого'), (g) => orDash(g.granted_by_name)), source, term],
    rows: received,
    empty: {
      none: {
        icon: 'search',
        title: t('view.collab.access.receivedEmpty', 'Чужие контакты вам пока не открывали'),
        description: t('view.collab.access.receivedEmptyDesc', 'Здесь появятся разрешения, выданные вам лично, по области или соработой.'),
      },
    },
  });
}

function confirmRevoke(g, view) {
  confirmDialog({
    title: t('view.collab.revoke.title', 'Отозвать доступ'),
    text: t('view.collab.revoke.text', 'Отозвать доступ к контакту карточки у {name}? Человек сразу увидит номер в маске.', {
      name: joinedAccountName(g.user_name) || t('view.collab.revoke.someone', 'участника'),
    }),
    confirmText: t('view.collab.act.revoke', 'Отозвать'),
    cancelText: t('view.collab.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await revokeClientContact(g.client_id, g.user_id);
      showToast(t('view.collab.revoke.done', 'Доступ отозван'), 'success');
      view.refresh();
    },
  });
}

function confirmRevokeBatch(b, view) {
  confirmDialog({
    title: t('view.collab.revokeBatch.title', 'Отозвать партию'),
    text: t('view.collab.revokeBatch.text', 'Отозвать все разрешения этого запуска мастера? Личные разрешения и соработа не затрагиваются.'),
    confirmText: t('view.collab.act.revokeBatch', 'Отозвать партию'),
    cancelText: t('view.collab.act.cancel', 'Отмена'),
    onConfirm: async () => {
      const n = await revokeContactBulk(b.bulkId);
      showToast(t('view.collab.revokeBatch.done', 'Отозвано разрешений: {n}', { n: text(n) }), 'success');
      view.refresh();
    },
  });
}

// ---------- Массовая выдача ----------

const skippedTable = (pairs) => (pairs.length
  ? table([
    t('view.collab.col.card', 'Карточка'), t('view.collab.col.member', 'Участник'), t('view.collab.col.skipReason', 'Причина пропуска'),
  ], pairs.map((p) => html`<tr>
      <td>${p.client_name}</td><td>${joinedAccountName(p.user_name)}</td><td>${p.reason}</td></tr>`))
  : '');

async function openBulkDialog(view) {
  let users;
  let roles;
  let shops;
  let me;
  try {
    [users, roles, shops, me] = await Promise.all([listUsers().then(shownAccounts), listRoles(), listShops(), currentUser()]);
  } catch (err) {
    showError(err);
    return;
  }
  const members = otherActiveUsers(users, me).map((u) => ({ value: u.id, label: userName(u) }));
  const roleOptions = asList(roles).map((r) => ({ value: r.id, label: text(r.name) }));
  const shopOptions = asList(shops).map((s) => ({ value: s.id, label: text(s.name) }));

  const targetFields = (kind) => {
    const needs = kindNeeds(kind);
    return html`${needs.user ? html`<div class="field"><label for="f-bulk-user">${t('view.collab.col.member', 'Участник')}</label>
        <select id="f-bulk-user" name="user">${options(members, '', t('view.collab.bulk.chooseUser', '— выберите участника —'))}</select></div>` : ''}
      ${needs.role ? html`<div class="field"><label for="f-bulk-role">${t('view.collab.bulk.role', 'Роль')}</label>
        <select id="f-bulk-role" name="role">${options(roleOptions, '', t('view.collab.bulk.chooseRole', '— выберите роль —'))}</select></div>` : ''}
      ${needs.shop ? html`<div class="field"><label for="f-bulk-shop">${t('view.collab.bulk.shop', 'Торговая точка')}</label>
        <select id="f-bulk-shop" name="shop">${options(shopOptions, '', t('view.collab.bulk.chooseShop', '— выберите точку —'))}</select></div>` : ''}`;
  };

  const dialog = openModal({
    title: t('view.collab.bulk.title', 'Массовая выдача доступа'),
    wide: true,
    body: html`<form class="crm-form collab-bulk" novalidate>
      <div class="field"><label for="f-bulk-kind">${t('view.collab.bulk.kind', 'Область выдачи')}</label>
        <select id="f-bulk-kind" name="kind">${options(scopeKinds(), SCOPE_DEFAULT_KIND, t('view.collab.bulk.noKind', '— не выбрано —'))}</select></div>
      <div data-ref="targets">${targetFields(SCOPE_DEFAULT_KIND)}</div>
      <div class="field"><label for="f-bulk-ttl">${t('view.collab.bulk.ttl', 'Срок действия')}</label>
        <select id="f-bulk-ttl" name="ttl">${options(bulkDurations(), BULK_DEFAULT_DURATION, t('view.collab.chooseTtl', '— выберите срок —'))}</select></div>
      <div class="field"><label for="f-bulk-reason">${t('view.collab.bulk.reason', 'Причина выдачи')} <span class="req">*</span></label>
        <textarea id="f-bulk-reason" name="reason" rows="2" required></textarea></div>
      <div class="field"><label class="checkbox-row"><input type="checkbox" name="limit"><span>${t('view.collab.bulk.limit', 'Выдать только на выбранные карточки')}</span></label>
        <div class="muted small">${t('view.collab.bulk.limitHint', 'Если не отмечать — доступ откроется ко всем вашим карточкам.')}</div>
        <div class="collab-cards" data-ref="cards" hidden></div></div>
      <div class="collab-preview" data-ref="preview"></div>
      <div class="form-actions">
        <button type="button" class="btn" data-act="close">${t('view.collab.act.close', 'Закрыть')}</button>
        <button type="button" class="btn" data-act="check">${t('view.collab.bulk.check', 'Проверить')}</button>
        <button type="button" class="btn primary" data-act="grant">${t('view.collab.bulk.grant', 'Выдать доступ')}</button>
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
    mount(cards, muted(t('view.collab.loading', 'Загрузка…')));
    try {
      const own = asList(await listClients(null)).filter((c) => me !== null && c.created_by_id === me);
      mount(cards, own.length
        ? html`${own.map((c) => html`<label class="checkbox-row"><input type="checkbox" name="card" value="${c.id}" checked><span>${text(c.full_name) || t('view.collab.bulk.card', 'карточка')}</span></label>`)}`
        : muted(t('view.collab.bulk.noCards', 'У вас нет созданных карточек.')));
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
          mount(preview, previewHtml(p ?? {}, v.kind));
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

function previewHtml(p, kind) {
  const n = (v) => Number(v) || 0;
  return html`<div class="collab-preview__box">
    <div>${t('view.collab.preview.kind', 'Область:')} <b>${scopeKindText(kind, p.kind_label)}</b></div>
    <div>${t('view.collab.preview.counts', 'Карточек: {clients} · участников: {users} · пар: {pairs}', { clients: n(p.clients), users: n(p.users), pairs: n(p.pairs) })}</div>
    <div class="collab-badges">${badge({ tone: 'green', label: t('view.collab.preview.toGrant', 'будет выдано {n}', { n: n(p.to_grant) }) })}
      ${n(p.already) ? badge({ tone: 'gray', label: t('view.collab.preview.already', 'уже есть {n}', { n: n(p.already) }) }) : ''}
      ${n(p.skipped) ? badge({ tone: 'amber', label: t('view.collab.preview.skipped', 'пропуск {n}', { n: n(p.skipped) }) }) : ''}</div>
    ${n(p.to_grant) === 0 ? muted(t('view.collab.preview.nothing', 'Выдавать нечего: все пары уже имеют доступ или пропущены.')) : ''}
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
    title: t('view.collab.result.title', 'Массовая выдача выполнена'),
    wide: true,
    onClose: stop,
    body: html`<div class="crm-dialog">
      <p>${t('view.collab.result.granted', 'Выдано разрешений:')} <b>${Number(result.granted) || 0}</b>. ${t('view.collab.result.already', 'Уже было:')} <b>${Number(result.already) || 0}</b>.${skipped.length ? ` ${t('view.collab.result.skipped', 'Пропущено: {n}.', { n: skipped.length })}` : ''}</p>
      ${skippedTable(skipped)}
      <div class="form-actions">
        <button type="button" class="btn" data-act="done">${t('view.collab.result.done', 'Готово')}</button>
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
        showToast(t('view.collab.result.undone', 'Отменено разрешений: {n}', { n: text(n) }), 'success');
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

async function requestsTab(body, view) {
  const data = await loadTab(body, view, () => Promise.all([listClientContactRequests('incoming'), listClientContactRequests('outgoing')]),
    t('view.collab.requests.loadError', 'Не удалось загрузить заявки'));
  if (!data || !body.isConnected) return;
  drawRequests(body, view, asList(data[0]), asList(data[1]));
}

const requestStatusCell = (r) => html`${badge(requestStatusBadge(r.status))}
  ${r.status !== 'pending' && r.decided_by_name ? html` ${muted(r.decided_by_name)}` : ''}
  ${r.cancel_reason ? html` ${muted(r.cancel_reason)}` : ''}`;

function drawRequests(body, view, incoming, outgoing) {
  mount(body, html`
    ${section(t('view.collab.requests.incoming', 'Заявки ко мне'), 'in')}
    ${section(t('view.collab.requests.outgoing', 'Мои заявки'), 'out')}`);
  const client = col(t('view.collab.col.client', 'Клиент'), (r) => r.client_name);
  const note = col(t('view.collab.col.note', 'Заметка'), (r) => orDash(r.note));
  const filed = col(t('view.collab.col.filed', 'Подана'), (r) => formatDateTime(r.created_at), 'nowrap');
  const status = col(t('view.collab.col.status', 'Статус'), requestStatusCell);

  sectionList(body, 'in', {
    columns: [
      col(client.title, (r) => html`${r.client_name} ${muted(ltr(r.client_phone_masked))}`),
      col(t('view.collab.col.requester', 'Кто просит'), (r) => joinedAccountName(r.requester_name)),
      note, filed, status,
    ],
    rowActions: (r) => (r.status === 'pending' && r.can_decide ? [
      { act: 'approve', label: t('view.collab.act.approve', 'Разрешить'), tone: 'primary' },
      { act: 'reject', label: t('view.collab.act.reject', 'Отклонить'), tone: 'danger' },
    ] : []),
    rows: incoming,
    empty: {
      none: {
        icon: 'inbox',
        title: t('view.collab.requests.incomingEmpty', 'Заявок на ваш контакт нет'),
        description: t('view.collab.requests.incomingEmptyDesc', 'Когда коллега попросит телефон вашего клиента, заявка появится здесь.'),
      },
    },
    on: {
      approve: async (r, btn) => {
        if (!r) return;
        btn.disabled = true;
        try {
          await decideClientContactRequest(r.id, true, null);
          showToast(t('view.collab.requests.approved', 'Доступ открыт'), 'success');
          view.refresh();
        } catch (err) {
          showError(err);
          btn.disabled = false;
        }
      },
      reject: (r) => r && confirmDialog({
        title: t('view.collab.requests.rejectTitle', 'Отклонить заявку'),
        text: t('view.collab.requests.rejectText', 'Человек увидит отказ. Заявку можно будет подать повторно.'),
        confirmText: t('view.collab.act.reject', 'Отклонить'),
        cancelText: t('view.collab.act.cancel', 'Отмена'),
        onConfirm: async () => {
          await decideClientContactRequest(r.id, false, null);
          showToast(t('view.collab.requests.rejected', 'Заявка отклонена'), 'success');
          view.refresh();
        },
      }),
    },
  });
  sectionList(body, 'out', {
    columns: [client, note, filed, status],
    rowActions: (r) => (r.can_cancel ? [{ act: 'cancel', label: t('view.collab.act.cancelRequest', 'Отменить') }] : []),
    rows: outgoing,
    empty: {
      none: {
        icon: 'search',
        title: t('view.collab.requests.outgoingEmpty', 'Вы не запрашивали чужие контакты'),
        description: t('view.collab.requests.outgoingEmptyDesc', 'Заявку можно подать из карточки клиента, которую ведёт другой менеджер.'),
      },
    },
    on: {
      cancel: (r) => r && confirmDialog({
        title: t('view.collab.requests.cancelTitle', 'Отменить заявку'),
        text: t('view.collab.requests.cancelText', 'Отменить свою заявку на доступ к контакту?'),
        confirmText: t('view.collab.requests.cancelConfirm', 'Отменить заявку'),
        cancelText: t('view.collab.act.cancel', 'Отмена'),
        onConfirm: async () => {
          await cancelContactRequest(r.id, t('view.collab.requests.cancelReason', 'отменена автором'));
          showToast(t('view.collab.requests.cancelled', 'Заявка отменена'), 'success');
          view.refresh();
        },
      }),
    },
  });
}

// ---------- Соработа ----------

async function sessionTab(body, view) {
  stopSessionTimer();
  sessionTimer = setInterval(() => {
    if (!body.isConnected) {
      stopSessionTimer();
      return;
    }
    for (const el of body.querySelectorAll('[data-expires]')) el.textContent = remainingText(el.dataset.expires);
  }, SESSION_TICK_MS);
  const sessions = await loadTab(body, view, listCollabSessions, t('view.collab.session.loadError', 'Не удалось загрузить соработу'));
  if (sessions && body.isConnected) drawSessions(body, view, asList(sessions));
}

const actionButton = (act) => ({
  accept: () => html`<button type="button" class="btn small primary" data-act="accept">${t('view.collab.session.accept', 'Принять')}</button>`,
  reject: () => html`<button type="button" class="btn small" data-act="reject">${t('view.collab.act.reject', 'Отклонить')}</button>`,
  end: () => html`<button type="button" class="btn small danger" data-act="end">${t('view.collab.session.end', 'Завершить')}</button>`,
})[act]();

function sessionCard(s, i) {
  const participants = asList(s.participants);
  return html`<div class="collab-session" data-session="${i}">
    <div class="collab-session__head"><b>${text(s.topic) || defaultTopic()}</b> ${badge(sessionStatusBadge(s.status))}</div>
    <div class="muted">${s.my_state === 'owner'
    ? t('view.collab.session.ownerMe', 'Организатор: {name} (вы)', { name: joinedAccountName(s.owner_name) })
    : t('view.collab.session.owner', 'Организатор: {name}', { name: joinedAccountName(s.owner_name) })}</div>
    <div class="muted">${t('view.collab.session.cards', 'Карточки: {cards}', {
    cards: s.all_cards ? t('view.collab.session.allCards', 'все карточки организатора') : text(s.cards),
  })} · ${t('view.collab.session.expires', 'Срок: {date}', { date: formatDateTime(s.expires_at) })} · <span data-expires="${text(s.expires_at)}">${remainingText(s.expires_at)}</span></div>
    <div class="collab-badges">${participants.length
    ? participants.map((p, n) => html`${n ? ' ' : ''}${badge(participantBadge(p))}`)
    : muted(t('view.collab.session.noParticipants', 'участников нет'))}</div>
    ${sessionActions(s).length ? html`<div class="row-btns">${sessionActions(s).map(actionButton)}</div>` : ''}
  </div>`;
}

function drawSessions(body, view, sessions) {
  mount(body, html`
    <div class="page-actions collab-toolbar">
      ${view.switches.start
    ? html`<button type="button" class="btn primary" data-act="start">${t('view.collab.session.startOpen', 'Начать соработу…')}</button>`
    : muted(t('view.collab.session.startDenied', 'Начать соработу недоступно: нет права.'))}
      ${muted(t('view.collab.session.hint', 'Соработа открывает коллеге доступ к вашим карточкам на время сессии — личные разрешения не затрагиваются.'))}
    </div>
    ${sessions.length
    ? html`<div class="collab-sessions">${sessions.map(sessionCard)}</div>`
    : empty('users', t('view.collab.session.empty', 'Активных соработ нет'),
      t('view.collab.session.emptyDesc', 'Начните соработу, чтобы вместе принять заказ — доступ откроется на время сессии.'))}`);

  const sessionOf = (btn) => sessions[Number(btn.closest('[data-session]').dataset.session)];
  const ask = (s, { title, question, confirmText, run, done }) => confirmDialog({
    title,
    text: question,
    confirmText,
    cancelText: t('view.collab.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await run(s.id);
      showToast(done, 'success');
      view.refresh();
    },
  });
  onAction(body, {
    start: () => openStartDialog(view),
    accept: async (btn) => {
      const s = sessionOf(btn);
      if (!s) return;
      btn.disabled = true;
      try {
        await acceptCollabSession(s.id);
        showToast(t('view.collab.session.accepted', 'Приглашение принято'), 'success');
        view.refresh();
      } catch (err) {
        showError(err);
        btn.disabled = false;
      }
    },
    reject: (btn) => {
      const s = sessionOf(btn);
      if (!s) return;
      ask(s, {
        title: t('view.collab.session.rejectTitle', 'Отклонить приглашение'),
        question: t('view.collab.session.rejectText', 'Отказаться от участия в соработе?'),
        confirmText: t('view.collab.act.reject', 'Отклонить'),
        run: rejectCollabSession,
        done: t('view.collab.session.rejected', 'Приглашение отклонено'),
      });
    },
    end: (btn) => {
      const s = sessionOf(btn);
      if (!s) return;
      ask(s, {
        title: t('view.collab.session.endTitle', 'Завершить соработу'),
        question: t('view.collab.session.endText', 'Доступ участников к вашим карточкам закроется сразу.'),
        confirmText: t('view.collab.session.end', 'Завершить'),
        run: endCollabSession,
        done: t('view.collab.session.ended', 'Соработа завершена'),
      });
    },
  });
}

async function openStartDialog(view) {
  let users;
  let me;
  try {
    [users, me] = await Promise.all([listUsers().then(shownAccounts), currentUser()]);
  } catch (err) {
    showError(err);
    return;
  }
  const candidates = otherActiveUsers(users, me);
  if (!candidates.length) {
    showToast(t('view.collab.session.nobody', 'Нет активных участников, кроме вас'), 'error', 5000);
    return;
  }
  const dialog = openModal({
    title: t('view.collab.session.start', 'Начать соработу'),
    wide: true,
    body: html`<form class="crm-form collab-start" novalidate>
      <div class="field"><label for="f-collab-topic">${t('view.collab.session.topic', 'Тема соработы')}</label>
        <input type="text" id="f-collab-topic" name="topic" value="${defaultTopic()}"></div>
      <div class="field"><label for="f-collab-ttl">${t('view.collab.session.ttl', 'Срок сессии')}</label>
        <select id="f-collab-ttl" name="ttl">${options(sessionDurations(), SESSION_DEFAULT_DURATION, t('view.collab.chooseTtl', '— выберите срок —'))}</select></div>
      <div class="field"><label>${t('view.collab.session.participants', 'Участники')}</label>
        ${candidates.map((u) => html`<label class="checkbox-row"><input type="checkbox" name="participant" value="${u.id}"><span>${userName(u)}</span></label>`)}
        <div class="muted small">${t('view.collab.session.startHint', 'Доступ откроется ко всем вашим карточкам на время сессии. Личные разрешения не затрагиваются.')}</div></div>
      <div class="form-actions">
        <button type="button" class="btn" data-act="close">${t('view.collab.act.close', 'Закрыть')}</button>
        <button type="button" class="btn primary" data-act="start">${t('view.collab.session.start', 'Начать соработу')}</button>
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
      showToast(t('view.collab.session.started', 'Соработа начата, приглашения отправлены'), 'success');
      view.refresh();
    },
  });
}

// ---------- Журнал ----------

async function logTab(body, view) {
  const first = await loadTab(body, view, () => contactAccessLog(LOG_PAGE, 0), t('view.collab.log.loadError', 'Не удалось загрузить журнал'));
  if (!first || !body.isConnected) return;
  mount(body, html`
    <div class="page-actions collab-toolbar">${muted(t('view.collab.log.hint', 'Каждое раскрытие телефона фиксируется: кто смотрел, чья карточка и на каком основании.'))}</div>
    <div class="collab-log" data-list="log"></div>
    <div class="collab-more"><button type="button" class="btn" data-act="more">${t('view.collab.log.more', 'Показать ещё')}</button></div>`);
  const more = body.querySelector('[data-act="more"]');
  const entries = asList(first);
  const columns = [
    col(t('view.collab.col.time', 'Время'), (e) => formatDateTime(e.timestamp), 'muted nowrap'),
    col(t('view.collab.col.action', 'Действие'), logActionText),
    col(t('view.collab.col.client', 'Клиент'), (e) => orDash(e.client_name)),
    col(t('view.collab.col.to', 'Кому'), (e) => orDash(joinedAccountName(e.target_user_name))),
    col(t('view.collab.col.actor', 'Кто'), (e) => orDash(e.actor_name)),
    col(t('view.collab.col.source', 'Источник'), logSourceText, 'muted'),
    col(t('view.collab.col.reason', 'Причина'), (e) => text(e.reason), 'muted'),
  ];
  const draw = () => sectionList(body, 'log', {
    columns,
    rows: entries,
    key: (e) => e.id,
    empty: {
      none: {
        icon: 'list',
        title: t('view.collab.log.empty', 'Журнал пуст'),
        description: t('view.collab.log.emptyDesc', 'Здесь появятся выдачи, отзывы и просмотры телефонов.'),
      },
    },
  });
  draw();
  more.hidden = entries.length < LOG_PAGE;
  onAction(body.querySelector('.collab-more'), {
    more: async () => {
      more.disabled = true;
      more.textContent = t('view.collab.loading', 'Загрузка…');
      try {
        const page = asList(await contactAccessLog(LOG_PAGE, entries.length));
        entries.push(...page);
        if (body.isConnected) draw();
        if (page.length < LOG_PAGE) more.hidden = true;
      } catch (err) {
        showError(err);
      }
      more.disabled = false;
      more.textContent = t('view.collab.log.more', 'Показать ещё');
    },
  });
}

const FILLERS = { access: accessTab, requests: requestsTab, session: sessionTab, log: logTab };
