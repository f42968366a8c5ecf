// Contact persons of all companies in one table, narrowed by company and by a
// search text; create, edit and delete.
import { listCompanies, listContacts, createContact, updateContact, deleteContact } from '../api.js';
import {
  html, showToast, showError, openModal, closeModal, confirmDialog, submitForm,
  textField, textAreaField, selectField, checkboxField, toOptions, loadList, listView,
} from '../kit.js';


const EMAIL_PLACEHOLDER = 'petrov@company.ru';

const ruCompare = (a, b) => String(a ?? '').localeCompare(String(b ?? ''), 'ru');
const text = (v) => (v === undefined || v === null ? '' : String(v));
const orDash = (v) => (v === undefined || v === null || v === '' ? html`<span class="muted">—</span>` : v);

const ROW_ACTIONS = [
  { act: 'edit', label: 'Изменить' },
  { act: 'delete', label: 'Удалить', tone: 'danger' },
];

export async function render(container, state = {}) {
  const data = await loadList(container, {
    columns: 6,
    load: () => Promise.all([listCompanies(), listContacts(null)]),
    retry: () => render(container, state),
  });
  if (!data) return;

  const companies = (Array.isArray(data[0]) ? data[0] : []).slice().sort((a, b) => ruCompare(a.name, b.name));
  const names = new Map(companies.map((c) => [c.id, text(c.name)]));
  const companyOf = (contact) => (names.has(contact.company_id) ? names.get(contact.company_id) : '—');
  const contacts = (Array.isArray(data[1]) ? data[1] : []).slice()
    .sort((a, b) => ruCompare(companyOf(a), companyOf(b)) || ruCompare(a.full_name, b.full_name));

  const redraw = () => render(container, list.state());
  const list = listView(container, {
    className: 'crm-view contacts-view',
    actions: html`<button type="button" class="btn primary" id="add-contact" data-act="add">+ Контакт</button>`,
    search: { id: 'q', placeholder: 'Поиск по ФИО, должности, телефону, email…', label: 'Поиск контактов' },
    filters: [{
      key: 'companyId', id: 'companyFilter', label: 'Компания', all: 'Все компании',
      options: companies.map((c) => ({ value: c.id, label: c.name })),
      match: (c, company) => String(c.company_id) === company,
    }],
    count: { id: 'count' },
    columns: [
      {
        title: 'ФИО',
        className: 'strong',
        cell: (c) => html`${c.full_name}${c.is_main === true ? html` <span class="badge green">главный</span>` : ''}`,
      },
      { title: 'Компания', cell: companyOf },
      { title: 'Должность', cell: (c) => orDash(c.position) },
      { title: 'Телефон', cell: (c) => orDash(c.phone) },
      { title: 'Email', cell: (c) => orDash(c.email) },
    ],
    rowActions: () => ROW_ACTIONS,
    rows: contacts,
    text: (c) => [c.full_name, c.position, c.phone, c.email, c.note, companyOf(c)],
    empty: {
      none: companies.length
        ? html`Контакты не найдены.<br>Нажмите «+ Контакт», чтобы добавить первый контакт.`
        : 'Сначала создайте компанию в разделе «Компании» — контакт всегда привязан к компании.',
      filtered: 'Ничего не найдено',
    },
    state,
    on: {
      add: () => {
        if (!companies.length) showToast('Сначала создайте компанию в разделе «Компании»', 'info');
        else openContactForm(null, companies, redraw);
      },
      edit: (contact) => contact && openContactForm(contact, companies, redraw),
      delete: (contact) => contact && confirmContactDelete(contact, companyOf(contact), redraw),
    },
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
