// The own organisation's requisites: the tab, and the prompt after sign-in.
import { html, raw, mount, onAction, openModal, closeModal, submitForm, textField, showToast, showError } from '../../kit.js';
import { getOrgCompany, createCompany, updateCompany, setOrgCompany, clearOrgCompany, checkPermission } from '../../api.js';
import { t } from '../../i18n.js';
import { loadingLine, panelError } from './common.js';

function requisitesFields(org) {
  const o = org && typeof org === 'object' ? org : {};
  const field = (name, labelKey, labelRu, phKey, phRu, required = false) => raw(textField({
    name,
    label: t(labelKey, labelRu),
    value: o[name] ?? '',
    placeholder: phKey ? t(phKey, phRu) : phRu,
    required,
    type: name === 'phone' ? 'tel' : 'text',
  }));
  return html`<div class="form-grid">
    ${field('name', 'settings.req.name', 'Название организации', 'settings.req.namePh', 'Полное наименование (юрлицо или ИП)', true)}
    ${field('inn', 'settings.req.inn', 'ИНН', 'settings.req.innPh', '10 или 12 цифр')}
    ${field('kpp', 'settings.req.kpp', 'КПП', 'settings.req.kppPh', '9 цифр (для ИП — пусто)')}
    ${field('ogrn', 'settings.req.ogrn', 'ОГРН / ОГРНИП', 'settings.req.ogrnPh', '13 или 15 цифр')}
    ${field('legal_address', 'settings.req.legal', 'Юридический адрес', 'settings.req.legalPh', 'Город, улица, дом')}
    ${field('actual_address', 'settings.req.actual', 'Фактический адрес', 'settings.req.actualPh', 'Если совпадает с юр. — оставьте пустым')}
    ${field('phone', 'settings.req.phone', 'Телефон', null, '+7 …')}
    ${field('email', 'settings.req.email', 'Email', null, 'info@company.ru')}
  </div>`;
}

const textOrNull = (v) => (v === null || v === undefined || v === '' ? null : String(v));
const textOrEmpty = (v) => (v === null || v === undefined ? '' : String(v));

/** Creates or updates the own organisation from the requisites form's values. */
export async function saveRequisites(org, values) {
  const input = {
    name: textOrEmpty(values.name).trim(),
    phone: textOrNull(values.phone),
    email: textOrNull(values.email),
    inn: textOrNull(values.inn),
    kpp: textOrNull(values.kpp),
    ogrn: textOrNull(values.ogrn),
    legal_address: textOrEmpty(values.legal_address),
    actual_address: textOrEmpty(values.actual_address),
    website: org ? org.website ?? null : null,
    note: org ? org.note ?? '' : '',
    shop_id: org ? org.shop_id ?? null : null,
  };
  if (org && org.id !== undefined && org.id !== null) return updateCompany(org.id, input);
  // Asked before the company is made, so a refusal of the organisation leaves no stray company.
  if ((await checkPermission('admin:settings')) !== true) throw new Error('доступ запрещён: admin:settings');
  const company = await createCompany(input);
  await setOrgCompany(company.id);
  return company;
}

export async function renderRequisitesTab(panel) {
  mount(panel, loadingLine());
  let org;
  try {
    org = await getOrgCompany();
  } catch (err) {
    panelError(panel, 'settings.req.loadError', 'Ошибка загрузки реквизитов: {error}', err);
    return;
  }
  const hint = org
    ? t('settings.req.hintExisting', 'Реквизиты попадают в шапку PDF-документов. Сохранение обновит компанию «{name}».',
      { name: org.name ?? '' })
    : t('settings.req.hintNew',
      'Реквизиты ещё не заданы. Заполните форму — организация будет создана и помечена как «моя», её реквизиты попадут в шапку PDF-документов.');
  mount(panel, html`<section class="appearance-section" data-section="requisites">
    <h3 class="section-title">${t('settings.tab.requisites', 'Мои реквизиты')}</h3>
    <p class="section-hint">${hint}</p>
    <form id="requisites-form">
      ${requisitesFields(org)}
      <div class="form-actions">
        ${org ? html`<button type="button" class="btn" data-act="clear" id="req-clear">${t('settings.req.clear', 'Снять отметку')}</button>` : ''}
        <button type="submit" class="btn primary">${org
          ? t('action.save', 'Сохранить')
          : t('settings.req.saveNew', 'Сохранить реквизиты')}</button>
      </div>
    </form>
  </section>`);
  const form = panel.querySelector('#requisites-form');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submitForm(form, async (values) => {
      await saveRequisites(org, values);
      showToast(t('settings.req.saved', 'Реквизиты сохранены'), 'success');
      await renderRequisitesTab(panel);
    });
  });
  // The form is drawn anew with each drawing of the tab, so its actions are bound afresh.
  onAction(form, { clear: async () => {
    try {
      await clearOrgCompany();
      showToast(t('settings.req.cleared', 'Отметка «моя организация» снята'), 'success');
      await renderRequisitesTab(panel);
    } catch (err) {
      showError(err);
    }
  } });
}

const DEFER_KEY = 'requisites_prompt_deferred';

function deferPrompt() {
  try {
    localStorage.setItem(DEFER_KEY, '1');
  } catch {
    // Without storage the prompt simply comes again next time.
  }
}

/** The start-up prompt for the own organisation's requisites. */
export function openRequisitesModal({ org = null, onSaved } = {}) {
  const body = html`<p class="section-hint">${t('settings.req.modalHint',
    'Реквизиты организации попадают в шапку документов (PDF): накладные, счета, бланки. Заполните их сейчас — в любой момент это можно сделать в «Настройки → Мои реквизиты».')}</p>
    <form id="requisites-form">
      ${requisitesFields(org)}
      <div class="form-actions">
        <button type="button" class="btn" data-act="later" id="req-later">${t('settings.req.later', 'Позже')}</button>
        <button type="submit" class="btn primary">${t('action.save', 'Сохранить')}</button>
      </div>
    </form>`;
  const dialog = openModal({
    title: t('settings.tab.requisites', 'Мои реквизиты'),
    body,
    wide: true,
    onClose: deferPrompt,
  });
  const form = dialog.querySelector('#requisites-form');
  onAction(form, { later: () => {
    deferPrompt();
    closeModal();
  } });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submitForm(form, async (values) => {
      await saveRequisites(org, values);
      showToast(t('settings.req.saved', 'Реквизиты сохранены'), 'success');
      closeModal();
      if (typeof onSaved === 'function') onSaved();
    });
  });
  setTimeout(() => form.querySelector('[name="name"]')?.focus(), 0);
  return dialog;
}
