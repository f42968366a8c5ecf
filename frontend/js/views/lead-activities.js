// The activity window of one lead: a form that adds a call, meeting, comment or e-mail, the
// feed of its interactions with their done toggle and deletion, and the lead's attachments.
import { listLeadInteractions, createInteraction, completeInteraction, deleteInteraction } from '../api.js';
import {
  html, raw, mount, fragment, openModal, closeModal, confirmDialog, showToast, showError, errorText, submitForm,
  selectField, textAreaField, formatDateTime, text, asList, dateInputHtml, timeInputHtml, parseTime,
  onAction,
} from '../kit.js';
import { t } from '../i18n.js';
import { mountAttachmentsPanel } from '../attachments.js';
import {
  INTERACTION_TYPES, interactionTypeLabel, interactionTone, durationText, interactionInput,
} from './leads-model.js';

// The description keeps its line breaks: each line is escaped text, joined by <br>.
const multiline = (value) => text(value).split(/\r\n|\r|\n/).map((line, i) => html`${i > 0 ? html`<br>` : ''}${line}`);

function entry(it) {
  const done = it.is_completed === true;
  const duration = durationText(it.duration_minutes);
  return html`<div class="${['lead-act', done && 'is-done']}" data-entry="${it.id}">
    <div class="lead-act__head">
      <span class="${['badge', interactionTone(it.interaction_type)]}">${interactionTypeLabel(it.interaction_type)}</span>
      <span class="mono lead-act__time">${formatDateTime(it.created_at)}</span>
      ${duration ? html`<span class="muted">${duration}</span>` : ''}
      ${done ? html`<span class="lead-act__done">${t('view.leads.act.done', '✓ Выполнено')}</span>` : ''}
      <span class="lead-act__spacer"></span>
      <button type="button" class="btn small" data-act="toggle" data-id="${it.id}" title="${t('view.leads.act.toggleTitle', 'Переключить выполнение')}">${done ? t('view.leads.act.reopen', 'Вернуть') : t('view.leads.act.complete', 'Завершить')}</button>
      <button type="button" class="btn small danger" data-act="delete" data-id="${it.id}">${t('view.leads.act.delete', 'Удалить')}</button>
    </div>
    ${text(it.description) !== '' ? html`<div class="lead-act__desc">${multiline(it.description)}</div>` : ''}
  </div>`;
}

/** openLeadActivities({ lead, onSaved }): onSaved runs when the window's own close button closes it. */
export function openLeadActivities({ lead, onSaved } = {}) {
  const typeOptions = INTERACTION_TYPES.map((x) => ({ value: x.value, label: interactionTypeLabel(x.value) }));
  const body = fragment(html`<div class="lead-activities">
    <form class="lead-act-form" novalidate>
      <div class="form-grid">
        ${raw(selectField({ name: 'interaction_type', label: t('view.leads.act.type', 'Тип'), value: 'call', options: typeOptions, emptyLabel: '' }))}
        <div class="field"><label for="f-act-created_at">${t('view.leads.act.dateLabel', 'Дата и время')}</label>
          <div class="date-time">${raw(dateInputHtml({ id: 'f-act-created_at', name: 'act_day' }))}${raw(timeInputHtml({ name: 'act_time', label: t('view.leads.act.timeLabel', 'Время') }))}</div></div>
      </div>
      ${raw(textAreaField({ name: 'description', label: t('view.leads.act.desc', 'Описание'), rows: 2 }))}
      <div class="form-actions">
        <button type="button" class="btn" data-act="close">${t('view.leads.act.close', 'Закрыть')}</button>
        <button type="submit" class="btn primary">${t('view.leads.act.add', 'Добавить')}</button>
      </div>
    </form>
    <div class="lead-act-feed" data-ref="feed">${t('state.loading', 'Загрузка…')}</div>
    <div class="lead-act-attachments" data-ref="attachments"></div>
  </div>`);
  const root = body.firstElementChild;
  const form = root.querySelector('form');
  const feed = root.querySelector('[data-ref="feed"]');
  const dialog = openModal({ title: t('view.leads.act.modalTitle', 'Активности — {name}', { name: text(lead?.full_name) }), body, wide: true });
  dialog.classList.add('lead-activities-modal');
  mountAttachmentsPanel(root.querySelector('[data-ref="attachments"]'), { entityType: 'lead', entityId: lead.id });

  let loads = 0;
  const load = async () => {
    const mine = ++loads;
    let list;
    try {
      list = await listLeadInteractions(lead.id);
    } catch (err) {
      if (mine === loads) feed.textContent = t('view.leads.act.loadError', 'Ошибка загрузки: {error}', { error: errorText(err) });
      return;
    }
    if (mine !== loads) return;
    list = asList(list);
    if (list.length === 0) mount(feed, html`<div class="muted lead-act-empty">${t('view.leads.act.empty', 'Активностей пока нет — добавьте первую выше.')}</div>`);
    else mount(feed, html`${list.map(entry)}`);
  };

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submitForm(form, async (V) => {
      const time = parseTime(V.act_time);
      const created = V.act_day ? `${V.act_day}T${typeof time === 'string' ? time : '00:00'}` : null;
      await createInteraction(interactionInput(lead, { ...V, created_at: created }));
      showToast(t('view.leads.act.added', 'Активность добавлена'), 'success');
      form.reset();
      form.elements.interaction_type.value = 'call';
      await load();
    });
  });

  onAction(root, {
    close: () => {
      closeModal();
      onSaved?.();
    },
    toggle: (el) => {
      el.disabled = true;
      completeInteraction(Number(el.dataset.id)).then(load, (err) => {
        showError(err);
        el.disabled = false;
      });
    },
    delete: (el) => confirmDelete(Number(el.dataset.id), () => openLeadActivities({ lead, onSaved })),
  });


  load();
  return dialog;
}

// The confirmation takes the kit's one modal slot, so the activity window is opened again (with
// a fresh feed) once the confirmation has gone, whichever way it went.
function confirmDelete(id, reopen) {
  const dialog = confirmDialog({
    title: t('view.leads.act.delTitle', 'Удаление активности'),
    text: t('view.leads.act.delText', 'Удалить эту запись?'),
    confirmText: t('view.leads.act.delConfirm', 'Удалить'),
    cancelText: t('view.leads.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteInteraction(id);
      showToast(t('view.leads.act.deleted', 'Активность удалена'), 'success');
    },
  });
  const watch = new MutationObserver(() => {
    if (dialog.isConnected) return;
    watch.disconnect();
    if (!document.querySelector('.modal-overlay')) reopen();
  });
  watch.observe(document.body, { childList: true });
}
