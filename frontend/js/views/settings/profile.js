// The profile tab: every industry profile as a card, grouped by cluster, with
// a sample screen in the profile's own words and colours, and applying one.
import {
  html, raw, attrs, mount, append, errorText, formatDay, formatMoney, formatNumber, openModal, renderIcon, showToast,
} from '../../kit.js';
import { applyProfile, getProfile, listProfiles } from '../../api.js';
import { applyProfileToShell } from '../../shell.js';
import { currentProfile } from '../../profile-state.js';
import { reloadInterfaceSettings } from '../../theme.js';
import { inSentence, pluralForm, t } from '../../i18n.js';
import { profileDescription, profileName } from '../../kit/builtins.js';
import {
  STATUS_FLOW, descriptorKey, generateSampleData, groupProfileCards, hiddenGroupNames, previewDocuments,
  previewLabels, previewPalette, previewStatus, profileAccent, profileIcon,
} from './profile-model.js';
import { bindPanel } from './common.js';

export { generateSampleData, seedHash, distributeStatuses } from './profile-model.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmptyText = (v) => typeof v === 'string' && v !== '';
const textOf = (v) => (v === null || v === undefined ? '' : String(v));
const emptyLine = (text) => html`<div class="empty">${text}</div>`;

// Profiles of the open tab by card id; replaced each time the tab is built.
const tabProfiles = new WeakMap();

const activeId = () => textOf(currentProfile()?.id);

const activeBadge = () => html`<span class="badge green" data-pf-badge="active">${t('settings.profile.active', 'Активен')}</span>`;

function applyButton(active) {
  return active ? t('settings.profile.active', 'Активен') : t('settings.profile.apply', 'Применить');
}

/** The card of one profile. */
export function renderProfileCard(descriptor, full, active) {
  const profile = isObject(full) ? full : descriptor;
  const id = descriptorKey(descriptor) ?? textOf(profile?.id);
  const on = textOf(active) !== '' && textOf(active) === textOf(profile?.id);
  const accent = profileAccent(profile);
  const name = profileName({ id: profile?.id ?? descriptor?.id, name: nonEmptyText(profile?.name) ? profile.name : descriptor?.name });
  const hidden = hiddenGroupNames(profile);
  const badges = [
    profile?.is_default === true ? html`<span class="badge amber">${t('settings.profile.default', 'По умолчанию')}</span>` : '',
    on ? activeBadge() : '',
  ];
  return html`<article class="${['pf-card', on && 'is-active']}" data-pf-card="${id}" style="--pf-accent: ${accent}">
    <div class="pf-head">
      <span class="pf-ico" aria-hidden="true">${raw(renderIcon(profileIcon(descriptor, profile), { size: 20 }))}</span>
      <span class="pf-dot" aria-hidden="true"></span>
      <span class="pf-name">${name || id}</span>
    </div>
    <p class="pf-desc">${profileDescription({ id: profile?.id ?? descriptor?.id, description: profile?.description ?? descriptor?.description })}</p>
    ${hidden.length ? html`<p class="pf-hidden muted" title="${t('settings.profile.hiddenTitle', 'Разделы, скрытые в этом профиле')}">${t('settings.profile.hidden', 'Скрыто: {groups}', { groups: hidden.join(', ') })}</p>` : ''}
    <div class="pf-badges">${badges}</div>
    <div class="pf-actions">
      <button type="button" class="btn" data-act="profile" data-pf-action="preview" data-pf-id="${id}">${t('settings.profile.preview', 'Пример экрана')}</button>
      <button type="button" class="btn primary" data-act="profile" data-pf-action="apply" data-pf-id="${id}"${attrs({ disabled: on })}>${applyButton(on)}</button>
    </div>
  </article>`;
}

/** Marks the card of the profile now applied in the interface, and only that one. */
export function refreshProfileCards(container) {
  const id = activeId();
  for (const card of container.querySelectorAll('[data-pf-card]')) {
    const on = id !== '' && card.getAttribute('data-pf-card') === id;
    card.classList.toggle('is-active', on);
    const badges = card.querySelector('.pf-badges');
    const badge = badges?.querySelector('[data-pf-badge="active"]');
    if (on && !badge && badges) {
      append(badges, activeBadge());
    } else if (!on) badge?.remove();
    const apply = card.querySelector('[data-pf-action="apply"]');
    if (apply) {
      apply.disabled = on;
      apply.textContent = applyButton(on);
    }
    const preview = card.querySelector('[data-pf-action="preview"]');
    if (preview) preview.disabled = false;
  }
}

/** The apply action of a card. */
export async function applyProfileFromTab(container, id, options = {}) {
  const card = [...container.querySelectorAll('[data-pf-card]')].find((c) => c.getAttribute('data-pf-card') === id);
  const apply = card?.querySelector('[data-pf-action="apply"]');
  const preview = card?.querySelector('[data-pf-action="preview"]');
  const shownName = card?.querySelector('.pf-name')?.textContent || id;
  if (apply) {
    apply.disabled = true;
    apply.textContent = t('settings.profile.applying', 'Применяю…');
  }
  if (preview) preview.disabled = true;
  let profile;
  try {
    const reply = await applyProfile(id);
    profile = isObject(reply) && reply.id !== undefined && reply.id !== null ? reply : await getProfile(id);
    applyProfileToShell(profile);
    await reloadInterfaceSettings();
  } catch (err) {
    if (apply) {
      apply.disabled = false;
      apply.textContent = t('settings.profile.apply', 'Применить');
    }
    if (preview) preview.disabled = false;
    showToast(t('settings.profile.applyFailed', 'Не удалось применить профиль «{name}»: {error}', { name: shownName, error: errorText(err) }), 'error');
    return false;
  }
  refreshProfileCards(container);
  showToast(t('settings.profile.applied', 'Профиль «{name}» применён', { name: profileName({ ...profile, id: profile?.id ?? id }) }), 'info');
  if (typeof options?.onApplied === 'function') {
    try {
      await options.onApplied(profile);
    } catch (err) {
      console.warn('profile applied callback failed:', err);
    }
  }
  return true;
}

/** "{n} клиент в базе", "{n} клиента …", "{n} клиентов …": in the plural form of the interface language. */
export function clientsInBaseText(count) {
  const params = { n: formatNumber(count) };
  return pluralForm(count, [
    t('settings.profile.clientsInBase.one', '{n} клиент в базе', params),
    t('settings.profile.clientsInBase.few', '{n} клиента в базе', params),
    t('settings.profile.clientsInBase.many', '{n} клиентов в базе', params),
  ]);
}

/** The sample screen of a profile, in its words and colours. */
export function buildProfilePreview(profile) {
  const data = generateSampleData(profile);
  const words = previewLabels(profile);
  const style = previewPalette(profile).map(([k, v]) => `${k}: ${v};`).join(' ');
  const figure = (label, value, hint) => html`<div class="pf-fig">
      <div class="pf-fig-label">${label}</div>
      <div class="pf-fig-value">${value}</div>
      ${hint ? html`<div class="pf-fig-hint muted">${hint}</div>` : ''}
    </div>`;
  const figures = [
    figure(words.orders, formatNumber(data.orders_total),
      data.avg_check !== 0 ? t('settings.preview.avgCheck', 'Средний чек: {sum}', { sum: formatMoney(data.avg_check) }) : ''),
    figure(words.clients, formatNumber(data.clients_total)),
    figure(words.leads, formatNumber(data.leads_total)),
    figure(t('settings.preview.revenue', 'Выручка'), formatMoney(data.revenue_total),
      data.clients_total !== 0
        ? clientsInBaseText(data.clients_total) : ''),
  ];

  const counts = data.orders_by_status;
  const largest = Math.max(1, ...STATUS_FLOW.map((s) => counts[s.key] ?? 0));
  const sum = STATUS_FLOW.reduce((acc, s) => acc + (counts[s.key] ?? 0), 0);
  const bars = STATUS_FLOW.map((s) => {
    const count = counts[s.key] ?? 0;
    const { label, color } = previewStatus(profile, s.key);
    return html`<div class="pf-bar-row" data-status="${s.key}">
      <span class="pf-bar-label">${label}</span>
      <span class="pf-bar"><span class="${['pf-bar-fill', color]}" style="width: ${Math.round((count / largest) * 100)}%"></span></span>
      <span class="pf-bar-count">${count}</span>
    </div>`;
  });

  const rows = data.sample_orders.map((o) => {
    const { label, color } = previewStatus(profile, o.status);
    return html`<tr>
      <td class="num">${o.no}</td><td>${o.client}</td><td>${o.product}</td>
      <td class="num">${formatMoney(o.amount)}</td>
      <td><span class="${['badge', color]}">${label}</span></td><td>${formatDay(o.day)}</td>
    </tr>`;
  });
  const table = rows.length
    ? html`<table class="table pf-table"><thead><tr><th class="num">№</th><th>${words.client}</th>
        <th>${words.product}</th><th class="num">${t('settings.preview.sum', 'Сумма')}</th><th>${t('settings.preview.status', 'Статус')}</th><th>${t('settings.preview.date', 'Дата')}</th></tr></thead>
        <tbody>${rows}</tbody></table>`
    : html`<p class="muted">${t('settings.preview.noRecords', 'Нет записей')}</p>`;

  const docs = previewDocuments(profile);
  const docList = docs.length
    ? html`<div class="pf-docs">${docs.map(([type, name]) =>
      html`<button type="button" class="btn small" data-doc="${type}" tabindex="-1">${name}</button>`)}</div>`
    : html`<p class="muted">${t('settings.preview.noDocuments', 'В этом профиле документы не настроены.')}</p>`;

  return html`<div class="pf-preview"${attrs({ style: style || null })}>
    <div class="pf-figs">${figures}</div>
    <section class="card pf-section" data-pf-section="statuses">
      <h4>${t('settings.preview.byStatus', '{orders} по статусам', { orders: words.orders })}</h4>
      ${bars}
      <div class="pf-total">${t('settings.preview.total', 'Итого')}: <b>${sum}</b></div>
    </section>
    <section class="card pf-section" data-pf-section="recent">
      <h4>${t('settings.preview.recent', 'Последние {orders}', { orders: inSentence(words.orders) })}</h4>
      ${table}
    </section>
    <section class="card pf-section" data-pf-section="documents">
      <h4>${t('settings.preview.documents', 'Документы профиля')}</h4>
      ${docList}
    </section>
  </div>`;
}

function openPreview(profile, id) {
  const name = profileName({ ...profile, id: profile?.id ?? id });
  openModal({ title: t('settings.preview.title', '{name} — пример экрана', { name }), body: buildProfilePreview(profile), wide: true });
}

/** Fills the profile tab; `onApplied` runs after every successful apply. */
export async function renderProfileTab(panel, options = {}) {
  mount(panel, emptyLine(t('settings.profile.loading', 'Загрузка профилей…')));
  let reply;
  try {
    reply = await listProfiles();
  } catch (err) {
    mount(panel, emptyLine(t('settings.profile.loadError', 'Не удалось загрузить профили: {error}', { error: errorText(err) })));
    return;
  }
  const descriptors = Array.isArray(reply) && reply.length ? reply : [];
  const active = activeId();
  const profiles = new Map();
  const keyed = descriptors.filter((d) => descriptorKey(d) !== null);
  await Promise.all(keyed.map(async (d) => {
    const key = descriptorKey(d);
    let full = d;
    if (!(isObject(d.documents) && isObject(d.palette))) {
      try {
        const got = await getProfile(key);
        full = isObject(got) ? got : d;
      } catch {
        full = d;
      }
    }
    profiles.set(key, { descriptor: d, full });
  }));

  const groups = groupProfileCards(keyed);
  if (!groups.length) {
    mount(panel, emptyLine(t('settings.profile.none', 'Профили не найдены.')));
  } else {
    mount(panel, html`<section class="appearance-section pf-tab" data-section="profile">${groups.map((g) => html`
      <div class="pf-group"${attrs({ 'data-pf-cluster': g.cluster || null })}>
        ${g.heading ? html`<h3 class="section-title">${g.cluster ? t(`settings.cluster.${g.cluster}`, g.heading) : g.heading}</h3>` : ''}
        <div class="pf-grid">${g.cards.map((d) => {
          const entry = profiles.get(descriptorKey(d));
          return renderProfileCard(d, entry?.full, active);
        })}</div>
      </div>`)}
    </section>`);
  }
  tabProfiles.set(panel, profiles);

  bindPanel(panel, {
    profile: (btn) => {
      const id = btn.getAttribute('data-pf-id');
      const entry = tabProfiles.get(panel)?.get(id);
      if (!entry) return;
      if (btn.getAttribute('data-pf-action') === 'preview') openPreview(entry.full, id);
      else if (btn.getAttribute('data-pf-action') === 'apply') applyProfileFromTab(panel, id, options);
    },
  });
}
