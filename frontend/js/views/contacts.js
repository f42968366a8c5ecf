// Contact persons of all companies in one table, narrowed by company and by a
// search text; create, edit and delete.
import { listCompanies, listContacts, createContact, updateContact, deleteContact } from '../api.js';
import {
  escapeHtml, errorText, showToast, showError, openModal, closeModal, confirmDialog, submitForm,
  textField, textAreaField, selectField, checkboxField, toOptions,
} from '../kit.js';

export const title = 'Контакты';

const EMAIL_PLACEHOLDER = 'petrov@company.ru';

const generations = new WeakMap();
const ruCompare = (a, b) => String(a ?? '').localeCompare(String(b ?? ''), 'ru');
const text = (v) => (v === undefined || v === null ? '' : String(v));
const cellOrDash = (v) => (v === undefined || v === null || v === '' ? '<span class="muted">—</span>' : escapeHtml(v));

function contactRow(c, companyName) {
  return `<tr data-id="${escapeHtml(c.id)}">
    <td class="strong">${escapeHtml(c.full_name)}${c.is_main === true ? ' <span class="badge green">главный</span>' : ''}</td>
    <td>${escapeHtml(companyName)}</td>
    <td>${cellOrDash(c.position)}</td>
    <td>${cellOrDash(c.phone)}</td>
    <td>${cellOrDash(c.email)}</td>
    <td class="col-actions"><div class="row-btns">
      <button type="button" class="btn small" data-act="edit" data-id="${escapeHtml(c.id)}">Изменить</button>
      <button type="button" class="btn small danger" data-act="delete" data-id="${escapeHtml(c.id)}">Удалить</button>
    </div></td>
  </tr>`;
}

export async function render(container, state = {}) {
  const generation = (generations.get(container) ?? 0) + 1;
  generations.set(container, generation);
  const stale = () => generations.get(container) !== generation;

  container.innerHTML = '<div class="empty">Загрузка…</div>';
  let companies;
  let contacts;
  try {
    [companies, contacts] = await Promise.all([listCompanies(), listContacts(null)]);
  } catch (err) {
    if (stale()) return;
    container.innerHTML = `<div class="empty">Ошибка загрузки: ${escapeHtml(errorText(err))}</div>`;
    return;
  }
  if (stale()) return;

  companies = (Array.isArray(companies) ? companies : []).slice().sort((a, b) => ruCompare(a.name, b.name));
  const names = new Map(companies.map((c) => [c.id, text(c.name)]));
  const companyOf = (contact) => (names.has(contact.company_id) ? names.get(contact.company_id) : '—');
  contacts = (Array.isArray(contacts) ? contacts : []).slice()
    .sort((a, b) => ruCompare(companyOf(a), companyOf(b)) || ruCompare(a.full_name, b.full_name));
  const byId = new Map(contacts.map((c) => [String(c.id), c]));

  container.innerHTML = `<div class="crm-view contacts-view">
    <div class="page-actions"><button type="button" class="btn primary" id="add-contact">+ Контакт</button></div>
    <div class="toolbar">
      <input type="search" id="q" class="crm-search" placeholder="Поиск по ФИО, должности, телефону, email…" aria-label="Поиск контактов" />
      <select id="companyFilter" class="crm-filter" aria-label="Компания">
        <option value="">Все компании</option>
        ${companies.map((c) => `<option value="${escapeHtml(c.id)}">${escapeHtml(c.name)}</option>`).join('')}
      </select>
      <span id="count" class="muted crm-count"></span>
    </div>
    <div class="table-wrap">
      <table class="data data-table">
        <thead><tr><th>ФИО</th><th>Компания</th><th>Должность</th><th>Телефон</th><th>Email</th><th class="col-actions"></th></tr></thead>
        <tbody></tbody>
      </table>
    </div>
  </div>`;

  const root = container.querySelector('.contacts-view');
  const search = root.querySelector('#q');
  const filter = root.querySelector('#companyFilter');
  const count = root.querySelector('#count');
  const body = root.querySelector('tbody');
  const redraw = () => render(container, { q: search.value, companyId: filter.value });

  if (state?.q !== undefined && state?.q !== null) search.value = String(state.q);
  if (state?.companyId !== undefined && state?.companyId !== null) {
    filter.value = String(state.companyId);
    if (filter.value !== String(state.companyId)) filter.value = '';
  }

  let emptyText = 'Контакты не найдены.<br>Нажмите «+ Контакт», чтобы добавить первый контакт.';
  if (!companies.length) emptyText = 'Сначала создайте компанию в разделе «Компании» — контакт всегда привязан к компании.';
  else if (contacts.length) emptyText = 'Ничего не найдено';

  const fill = () => {
    const needle = search.value.trim().toLowerCase();
    const company = filter.value;
    const shown = contacts.filter((c) => (company === '' || String(c.company_id) === company)
      && (needle === '' || [c.full_name, c.position, c.phone, c.email, c.note, companyOf(c)]
        .map(text).join(' ').toLowerCase().includes(needle)));
    count.textContent = `${shown.length} из ${contacts.length}`;
    body.innerHTML = shown.length
      ? shown.map((c) => contactRow(c, companyOf(c))).join('')
      : `<tr><td class="empty" colspan="6">${emptyText}</td></tr>`;
  };
  search.addEventListener('input', fill);
  filter.addEventListener('change', fill);
  fill();

  root.addEventListener('click', (e) => {
    const btn = e.target.closest('button');
    if (!btn || !root.contains(btn)) return;
    if (btn.id === 'add-contact') {
      if (!companies.length) showToast('Сначала создайте компанию в разделе «Компании»', 'info');
      else openContactForm(null, companies, redraw);
      return;
    }
    const contact = byId.get(btn.dataset.id ?? '');
    if (!contact) return;
    if (btn.dataset.act === 'edit') openContactForm(contact, companies, redraw);
    else if (btn.dataset.act === 'delete') confirmContactDelete(contact, companyOf(contact), redraw);
  });
}

function openContactForm(contact, companies, redraw) {
  const isNew = !contact;
  const c = contact ?? {};
  const known = companies.some((co) => co.id === c.company_id);
  const html = `<form class="crm-form">
    ${selectField({
    name: 'company_id', label: 'Компания', value: known ? c.company_id : '', options: toOptions(companies, 'id', 'name'),
    emptyLabel: '— выберите компанию —', required: true,
  })}
    ${textField({ name: 'full_name', label: 'ФИО', value: c.full_name, placeholder: 'Фамилия Имя Отчество', required: true })}
    ${textField({ name: 'position', label: 'Должность', value: c.position, placeholder: 'Директор, менеджер…' })}
    ${textField({ name: 'phone', label: 'Телефон', value: c.phone, placeholder: '+7 …' })}
    ${textField({ name: 'email', label: 'Email', value: c.email, placeholder: EMAIL_PLACEHOLDER })}
    ${checkboxField({ name: 'is_main', label: 'Главный контакт компании', checked: c.is_main === true })}
    ${textAreaField({ name: 'note', label: 'Примечание', value: c.note, rows: 3 })}
    <div class="form-actions">
      <button type="button" class="btn" data-close>Отмена</button>
      <button type="submit" class="btn primary">${isNew ? 'Создать' : 'Сохранить'}</button>
    </div>
  </form>`;
  const dialog = openModal({ title: isNew ? 'Новый контакт' : `Контакт — ${text(c.full_name)}`, body: html });
  const form = dialog.querySelector('form');
  form.querySelector('[data-close]').addEventListener('click', () => closeModal());
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submitForm(form, async (values) => {
      const companyId = Number(values.company_id);
      if (!companyId) throw new Error('Выберите компанию');
      const input = {
        full_name: text(values.full_name).trim(),
        position: text(values.position),
        phone: text(values.phone),
        note: text(values.note),
        email: values.email === null || values.email === '' ? null : String(values.email),
        is_main: values.is_main === true,
        company_id: companyId,
      };
      if (!input.full_name) throw new Error('Укажите ФИО контакта');
      if (isNew) await createContact(input);
      else await updateContact(c.id, input);
      showToast(isNew ? 'Контакт создан' : 'Контакт обновлён', 'success');
      closeModal();
      await redraw();
    });
  });
  setTimeout(() => form.querySelector('[name="company_id"]')?.focus(), 0);
}

function confirmContactDelete(contact, companyName, redraw) {
  confirmDialog({
    title: 'Удаление контакта',
    text: `Удалить контакт «${text(contact.full_name)}» из компании «${companyName}»? История сохранится, но контакт исчезнет из списка.`,
    confirmText: 'Удалить',
    onConfirm: async () => {
      await deleteContact(contact.id);
      showToast('Контакт удалён', 'success');
      redraw().catch(showError);
    },
  });
}
