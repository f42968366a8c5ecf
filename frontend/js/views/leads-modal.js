// The lead wizard: contact, request, trade point (with the status when editing), review; it
// creates or updates the lead and hands the saved one to onSaved.
import { createLead, updateLead } from '../api.js';
import {
  html, raw, fragment, mount, showToast, errorText, textField, textAreaField, moneyField, selectField, toOptions,
  readFieldValue, text,
  ltr, onAction,
} from '../kit.js';
import { t } from '../i18n.js';
import { openWizard } from '../wizard.js';
import {
  LEAD_SOURCES, LEAD_STATUSES, sourceLabel, sourceHint, leadStatusLabel, leadStatusHint, contactProblem,
  shopProblem, wizardLeadInput, leadSummary,
} from './leads-model.js';

/** Every named field of the wizard, read as the kit reads a form. */
function wizardValues(panel) {
  const out = {};
  for (const control of panel.querySelectorAll('input[name], select[name], textarea[name]')) {
    if (control.disabled) continue;
    out[control.name] = readFieldValue(control);
  }
  return out;
}

function tiles(group, items, current, labelOf, hintOf) {
  return html`<div class="lead-tiles" data-tiles="${group}">
    ${items.map((item) => html`<button type="button" class="${['lead-tile', item.value === current && 'is-active']}"
      data-act="tile" data-tile="${item.value}" aria-pressed="${item.value === current}">
      <span class="lead-tile__label">${labelOf(item.value)}</span>
      <span class="lead-tile__hint">${hintOf(item.value)}</span>
    </button>`)}
  </div>
  <input type="hidden" name="${group}" value="${current}">`;
}

// A tile click makes it the only active one and writes its value into the group's hidden field.
function wireTiles(ctx, group) {
  const box = ctx.el.querySelector(`[data-tiles="${group}"]`);
  const hidden = ctx.el.querySelector(`input[type="hidden"][name="${group}"]`);
  if (box) onAction(box, { tile: (tile) => {
    for (const other of box.querySelectorAll('[data-tile]')) {
      const on = other === tile;
      other.classList.toggle('is-active', on);
      other.setAttribute('aria-pressed', String(on));
    }
    hidden.value = tile.dataset.tile;
    ctx.clearError();
  } });
}

/** openLeadModal({ lead, shops, users, onSaved }): without a lead it creates one. */
export function openLeadModal({ lead = null, shops = [], users = [], onSaved } = {}) {
  const editing = lead != null;
  const L = lead ?? {};
  const finishLabel = editing ? t('view.leads.finish.save', 'Сохранить') : t('view.leads.finish.create', 'Создать лид');
  const userOptions = users.map((u) => ({ value: u.id, label: text(u.full_name) !== '' ? u.full_name : `#${u.id}` }));
  let saved = null;

  const steps = [
    {
      key: 'contact',
      label: t('lead.step.contact.label', 'Контакт'),
      title: t('lead.step.contact.title', 'Кто к нам обратился'),
      hint: t('lead.step.contact.hint', 'Достаточно имени и телефона — остальное уточним позже.'),
      render: () => fragment(html`<div class="form-grid lead-form">
        ${raw(textField({ name: 'full_name', label: t('view.leads.field.name', 'Имя'), value: text(L.full_name), placeholder: t('view.leads.field.namePh', 'Имя и фамилия'), required: true }))}
        ${raw(textField({ name: 'phone', label: t('view.leads.field.phone', 'Телефон'), value: text(L.phone), placeholder: t('view.leads.field.phonePh', '+7 …'), required: true, type: 'tel' }))}
        <div class="full">${raw(textField({ name: 'email', label: t('view.leads.field.email', 'Email'), value: text(L.email), placeholder: t('view.leads.field.emailPh', 'name@example.com') }))}</div>
      </div>`),
      validate: (ctx) => contactProblem(wizardValues(ctx.panel)),
    },
    {
      key: 'request',
      label: t('lead.step.request.label', 'Запрос'),
      title: t('lead.step.request.title', 'Что интересует'),
      hint: t('lead.step.request.hint', 'Отметьте источник и ориентир по бюджету — это ускорит работу.'),
      render: () => fragment(html`<div class="lead-form">
        <div class="lead-group-label">${t('view.leads.field.sourceLabel', 'Источник обращения')}</div>
        ${tiles('source', LEAD_SOURCES, editing ? text(L.source) : 'call', sourceLabel, sourceHint)}
        <div class="form-grid">
          ${raw(moneyField({ name: 'budget', label: t('view.leads.field.budget', 'Бюджет'), value: L.budget ?? '' }))}
        </div>
        ${raw(textAreaField({ name: 'comment', label: t('view.leads.field.comment', 'Комментарий'), value: text(L.comment), rows: 3 }))}
      </div>`),
      onEnter: (ctx, { first }) => {
        if (first) wireTiles(ctx, 'source');
      },
    },
    {
      key: 'owner',
      label: t('lead.step.owner.label', 'Точка'),
      title: t('lead.step.owner.title', 'Куда направить'),
      hint: t('lead.step.owner.hint', 'Закрепите лид за торговой точкой и ответственным.'),
      render: () => fragment(html`<div class="lead-form">
        <div class="form-grid">
          ${raw(selectField({ name: 'shop_id', label: t('view.leads.field.shop', 'Торговая точка'), value: text(L.shop_id), options: toOptions(shops, 'id', 'name'), emptyLabel: t('view.leads.field.shopEmpty', '— выберите точку —'), required: true }))}
          ${raw(selectField({ name: 'assigned_to_id', label: t('view.leads.field.assignee', 'Ответственный'), value: text(L.assigned_to_id), options: userOptions, emptyLabel: t('view.leads.field.assigneeEmpty', '— не назначен —') }))}
        </div>
        ${editing ? html`<hr class="lead-sep">
          <div class="lead-group-label">${t('view.leads.field.status', 'Статус')}</div>
          ${tiles('status', LEAD_STATUSES, text(L.status) !== '' ? L.status : 'new', leadStatusLabel, leadStatusHint)}` : ''}
      </div>`),
      onEnter: (ctx, { first }) => {
        if (first && editing) wireTiles(ctx, 'status');
      },
      validate: (ctx) => shopProblem(wizardValues(ctx.panel)),
    },
    {
      key: 'review',
      label: t('lead.step.review.label', 'Проверка'),
      title: t('lead.step.review.title', 'Проверьте данные'),
      hint: t('view.leads.review.hint', 'Всё верно? Нажмите «{action}».', { action: finishLabel }),
      render: () => fragment(html`<div class="lead-review" data-ref="summary"></div>`),
      onEnter: (ctx) => {
        const s = leadSummary(wizardValues(ctx.panel), { shops, users, editing });
        mount(ctx.q('[data-ref="summary"]'), html`<div class="lead-review__head">
            <div class="lead-review__name">${s.name}</div><div class="lead-review__phone muted">${ltr(s.phone)}</div>
          </div>
          <dl class="lead-review__rows">${s.rows.map(([label, value]) => html`<dt>${label}</dt><dd>${value}</dd>`)}</dl>`);
      },
    },
  ];

  const done = openWizard({
    kicker: editing ? t('view.leads.kicker.edit', 'Лиды · редактирование') : t('view.leads.kicker.new', 'Лиды · новый'),
    title: editing ? t('view.leads.wizard.titleEdit', 'Лид — {name}', { name: text(L.full_name) }) : t('view.leads.wizard.titleNew', 'Новый лид'),
    subtitle: editing ? t('view.leads.wizard.subtitleEdit', 'Обновите данные лида по шагам') : t('view.leads.wizard.subtitleNew', 'Четыре коротких шага — и заявка в работе'),
    finishLabel,
    nextLabel: t('view.leads.wizard.next', 'Далее'),
    backLabel: t('view.leads.wizard.back', 'Назад'),
    cancelLabel: t('view.leads.wizard.cancel', 'Отмена'),
    steps,
    onFinish: async (ctx) => {
      const V = wizardValues(ctx.panel);
      const problem = contactProblem(V) || shopProblem(V);
      if (problem) throw new Error(problem);
      const input = wizardLeadInput(V, lead);
      try {
        saved = editing ? await updateLead(lead.id, input) : await createLead(input);
      } catch (err) {
        throw new Error(errorText(err));
      }
      showToast(editing ? t('view.leads.toast.updated', 'Лид обновлён') : t('view.leads.toast.created', 'Лид создан'), 'success');
    },
  });
  return done.then((finished) => {
    if (finished && saved) onSaved?.(saved);
    return finished;
  });
}
