// Contact persons of all companies in one table, narrowed by company and by a
// search text; create, edit and delete.
import { listCompanies, listContacts, createContact, updateContact, deleteContact } from '../api.js';
import {
  html, raw, text, asList, showToast, showError, openModal, closeModal, confirmDialog, submitForm,
  textField, textAreaField, selectField, checkboxField, toOptions, loadList, listView,
  ltr,
  ruCompare, orMutedDash,
  onAction,
} from '../kit.js';
import { t } from '../i18n.js';


const EMAIL_PLACEHOLDER = 'petrov@company.ru';

export async function render(container, state = {}) {
  const data = await loadList(container, {
    columns: 6,
    load: () => Promise.all([listCompanies(), listContacts(null)]),
    retry: () => render(container, state),
  });
  if (!data) return;

  const companies = asList(data[0]).slice().sort((a, b) => ruCompare(a.name, b.name));
  const names = new Map(companies.map((c) => [c.id, text(c.name)]));
  const companyOf = (contact) => (names.has(contact.company_id) ? names.get(contact.company_id) : '—');
  const contacts = asList(data[1]).slice()
    .sort((a, b) => ruCompare(companyOf(a), companyOf(b)) || ruCompare(a.full_name, b.full_name));
  const rowActions = [
    { act: 'edit', label: t('view.clients.act.edit', 'Изменить') },
    { act: 'delete', label: t('view.clients.act.delete', 'Удалить'), tone: 'danger' },
  ];
  const needCompany = () => t('view.clients.contacts.needCompany', 'Сначала создайте компанию в разделе «Компании»');

  const redraw = () => render(container, list.state());
  const list = listView(container, {
    className: 'crm-view contacts-view',
    actions: html`<button type="button" class="btn primary" id="add-contact" data-act="add">${t('view.clients.contacts.add', '+ Контакт')}</button>`,
    search: {
      id: 'q',
      placeholder: t('view.clients.contacts.searchPlaceholder', 'Поиск по ФИО, должности, телефону, email…'),
      label: t('view.clients.contacts.searchLabel', 'Поиск контактов'),
    },
    filters: [{
      key: 'companyId', id: 'companyFilter', label: t('view.clients.contacts.company', 'Компания'),
      all: t('view.clients.contacts.allCompanies', 'Все компании'),
      options: companies.map((c) => ({ value: c.id, label: c.name })),
      match: (c, company) => String(c.company_id) === company,
    }],
    count: { id: 'count' },
    columns: [
      {
        title: t('view.clients.col.name', 'ФИО'),
        className: 'strong',
        cell: (c) => html`${c.full_name}${c.is_main === true ? html` <span class="badge green">${t('view.clients.contacts.main', 'главный')}</span>` : ''}`,
      },
      { title: t('view.clients.contacts.company', 'Компания'), cell: companyOf },
      { title: t('view.clients.contacts.position', 'Должность'), cell: (c) => orMutedDash(c.position) },
      { title: t('view.clients.col.phone', 'Телефон'), cell: (c) => orMutedDash(ltr(c.phone)) },
      { title: t('view.clients.col.email', 'Email'), cell: (c) => orMutedDash(c.email) },
    ],
    rowActions: () => rowActions,
    rows: contacts,
    text: (c) => [c.full_name, c.position, c.phone, c.email, c.note, companyOf(c)],
    empty: {
      none: companies.length
        ? html`${t('view.clients.contacts.none', 'Контакты не найдены.')}<br>${t('view.clients.contacts.noneHint', 'Нажмите «+ Контакт», чтобы добавить первый контакт.')}`
        : t('view.clients.contacts.noCompanies', 'Сначала создайте компанию в разделе «Компании» — контакт всегда привязан к компании.'),
      filtered: t('view.clients.nothingFound', 'Ничего не найдено'),
    },
    state,
    on: {
      add: () => {
        if (!companies.length) showToast(needCompany(), 'info');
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
  const body = html`<form class="crm-form">
    ${raw(selectField({
    name: 'company_id', label: t('view.clients.contacts.company', 'Компания'), value: known ? c.company_id : '',
    options: toOptions(companies, 'id', 'name'), emptyLabel: t('view.clients.contacts.companyEmpty', '— выберите компанию —'), required: true,
  }))}
    ${raw(textField({ name: 'full_name', label: t('view.clients.field.name', 'ФИО'), value: c.full_name, placeholder: t('view.clients.field.namePlaceholder', 'Фамилия Имя Отчество'), required: true }))}
    ${raw(textField({ name: 'position', label: t('view.clients.contacts.position', 'Должность'), value: c.position, placeholder: t('view.clients.contacts.positionPlaceholder', 'Директор, менеджер…') }))}
    ${raw(textField({ name: 'phone', label: t('view.clients.field.phone', 'Телефон'), value: c.phone, placeholder: '+7 …', type: 'tel' }))}
    ${raw(textField({ name: 'email', label: t('view.clients.field.email', 'Email'), value: c.email, placeholder: EMAIL_PLACEHOLDER }))}
    ${raw(checkboxField({ name: 'is_main', label: t('view.clients.contacts.isMain', 'Главный контакт компании'), checked: c.is_main === true }))}
    ${raw(textAreaField({ name: 'note', label: t('view.clients.field.note', 'Примечание'), value: c.note, rows: 3 }))}
    <div class="form-actions">
      <button type="button" class="btn" data-act="close">${t('view.clients.act.cancel', 'Отмена')}</button>
      <button type="submit" class="btn primary">${isNew ? t('view.clients.act.create', 'Создать') : t('view.clients.act.save', 'Сохранить')}</button>
    </div>
  </form>`;
  const dialog = openModal({
    title: isNew
      ? t('view.clients.contacts.newTitle', 'Новый контакт')
      : t('view.clients.contacts.editTitle', 'Контакт — {name}', { name: text(c.full_name) }),
    body,
  });
  const form = dialog.querySelector('form');
  onAction(form, { close: () => closeModal() });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submitForm(form, async (values) => {
      const companyId = Number(values.company_id);
      if (!companyId) throw new Error(t('view.clients.contacts.pickCompany', 'Выберите компанию'));
      const input = {
        full_name: text(values.full_name).trim(),
        position: text(values.position),
        phone: text(values.phone),
        note: text(values.note),
        email: values.email === null || values.email === '' ? null : String(values.email),
        is_main: values.is_main === true,
        company_id: companyId,
      };
      if (!input.full_name) throw new Error(t('view.clients.contacts.needName', 'Укажите ФИО контакта'));
      if (isNew) await createContact(input);
      else await updateContact(c.id, input);
      showToast(isNew ? t('view.clients.contacts.created', 'Контакт создан') : t('view.clients.contacts.updated', 'Контакт обновлён'), 'success');
      closeModal();
      await redraw();
    });
  });
  setTimeout(() => form.querySelector('[name="company_id"]')?.focus(), 0);
}

function confirmContactDelete(contact, companyName, redraw) {
  confirmDialog({
    title: t('view.clients.contacts.deleteTitle', 'Удаление контакта'),
    text: t('view.clients.contacts.deleteText', 'Удалить контакт «{name}» из компании «{company}»? История сохранится, но контакт исчезнет из списка.', {
      name: text(contact.full_name), company: companyName,
    }),
    confirmText: t('view.clients.act.delete', 'Удалить'),
    cancelText: t('view.clients.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteContact(contact.id);
      showToast(t('view.clients.contacts.deleted', 'Контакт удалён'), 'success');
      redraw().catch(showError);
    },
  });
}
