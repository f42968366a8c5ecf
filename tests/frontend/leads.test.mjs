// The lead screens without a page: the list's filter, the wizard's checks, input and summary,
// the write-back of a loaded lead, the client a conversion reuses, and the activity times.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  filterLeads, anyFilter, contactProblem, shopProblem, wizardLeadInput, leadInputOf, leadSummary, sourceLabel,
  leadStatusLabel, leadStatusTone, localInputToUtc, durationText, interactionInput, interactionTypeLabel, interactionTone,
} from '../../frontend/js/views/leads-model.js';
import { leadClientMatch } from '../../frontend/js/views/orders-form.js';

const LEADS = [
  { id: 1, full_name: 'Анна Смирнова', phone: '+7 900 1', email: 'anna@x.ru', comment: 'Хочет ДИВАН', shop_id: 1, status: 'new', assigned_to_id: 5 },
  { id: 2, full_name: 'Борис', phone: '8 911', email: null, comment: null, shop_id: 2, status: 'lost', assigned_to_id: null },
  { id: 3, full_name: null, phone: '', email: 'c@y.ru', comment: '', shop_id: 1, status: 'deal', assigned_to_id: 6 },
];

test('the filters combine, compare ids as text and search a part of name, phone, e-mail or comment', () => {
  const ids = (f) => filterLeads(LEADS, f).map((l) => l.id);
  const cases = [
    [{}, [1, 2, 3]],
    [{ shop: '1' }, [1, 3]],
    [{ status: 'lost' }, [2]],
    [{ user: '5' }, [1]],
    [{ user: '7' }, []],
    [{ q: '  диван ' }, [1]],
    [{ q: '911' }, [2]],
    [{ q: 'Y.RU' }, [3]],
    [{ q: 'anna', shop: '2' }, []],
    [{ shop: '1', user: '6' }, [3]],
  ];
  for (const [f, want] of cases) assert.deepEqual(ids(f), want, JSON.stringify(f));
  assert.equal(anyFilter({ q: '  ' }), false);
  assert.equal(anyFilter({ status: 'new' }), true);
});

test('the wizard stops on a blank name, then a blank phone, then no trade point', () => {
  assert.equal(contactProblem({ full_name: '   ', phone: '1' }), 'Укажите имя лида');
  assert.equal(contactProblem({ full_name: 'А', phone: ' \t' }), 'Укажите телефон лида');
  assert.equal(contactProblem({ full_name: 'А', phone: '1' }), '');
  assert.equal(shopProblem({ shop_id: null }), 'Выберите торговую точку');
  assert.equal(shopProblem({ shop_id: '0' }), 'Выберите торговую точку');
  assert.equal(shopProblem({ shop_id: '3' }), '');
});

test('the lead input of the wizard for a new lead and for an edit', () => {
  const V = { full_name: ' Анна ', phone: ' +7 900 ', email: null, source: null, status: 'lost', comment: null, budget: 1500.5, assigned_to_id: '4', shop_id: '2' };
  assert.deepEqual(wizardLeadInput(V), {
    full_name: 'Анна', phone: '+7 900', email: null, source: 'call', status: 'new', comment: '', budget: 1500.5,
    assigned_to_id: 4, converted_to_order_id: null, shop_id: 2,
  });
  const lead = { id: 9, source: 'direct', status: 'qualified', converted_to_order_id: 31 };
  const edit = wizardLeadInput({ ...V, email: 'a@b.c', assigned_to_id: null, budget: null }, lead);
  assert.deepEqual([edit.source, edit.status, edit.converted_to_order_id, edit.email, edit.assigned_to_id, edit.budget],
    ['direct', 'lost', 31, 'a@b.c', null, null]);
  assert.equal(wizardLeadInput({ ...V, status: null }, lead).status, 'qualified');
  assert.equal(wizardLeadInput({ ...V, source: 'social' }, lead).source, 'social');
});

test('a loaded lead written back changes only what is asked and keeps its order link', () => {
  const lead = { id: 3, full_name: 'Б', phone: null, email: null, source: '', status: 'deal', comment: null, budget: 10, assigned_to_id: 2, converted_to_order_id: 7, shop_id: 1, created_at: 'x' };
  assert.deepEqual(leadInputOf(lead, { status: 'lost' }), {
    full_name: 'Б', phone: '', email: null, source: 'call', status: 'lost', comment: '', budget: 10, assigned_to_id: 2,
    converted_to_order_id: 7, shop_id: 1,
  });
});

test('the review leaves out blank rows and names the shop, the assignee and, when editing, the status', () => {
  const shops = [{ id: 2, name: 'Центр' }];
  const users = [{ id: 4, full_name: 'Ольга' }];
  const s = leadSummary({ full_name: ' ', phone: '', email: '  ', source: 'visit', budget: null, shop_id: '2', assigned_to_id: null, comment: '' }, { shops, users });
  assert.equal(s.name, 'Новый лид');
  assert.equal(s.phone, 'Телефон не указан');
  assert.deepEqual(s.rows, [['Источник', 'Визит в магазин'], ['Торговая точка', 'Центр'], ['Ответственный', '— не назначен —']]);
  const e = leadSummary({ full_name: 'А', phone: '1', source: 'direct', assigned_to_id: '4', status: 'junk', comment: 'к' }, { shops, users, editing: true });
  assert.deepEqual(e.rows.map((r) => r[0]), ['Телефон', 'Источник', 'Ответственный', 'Статус', 'Комментарий']);
  assert.deepEqual([e.rows[1][1], e.rows[2][1], e.rows[3][1]], ['direct', 'Ольга', 'Некачественный']);
});

test('labels and tones of known and unknown sources and statuses', () => {
  assert.deepEqual([sourceLabel('website'), sourceLabel('direct'), sourceLabel(null)], ['Сайт / Заявка онлайн', 'direct', '']);
  assert.deepEqual([leadStatusLabel('negotiation'), leadStatusLabel('archived')], ['Переговоры', 'archived']);
  assert.deepEqual(['new', 'deal', 'lost', 'junk', 'archived'].map(leadStatusTone), ['gray', 'green', 'red', 'gray', 'amber']);
});

test('a conversion reuses a client whose phone has the same digits, or one the search found with its phone hidden', () => {
  const found = [
    { id: 1, phone: '+7 (900) 123-45-678', phone_hidden: false },
    { id: 2, phone: '+7 (900) 123-45-67', phone_hidden: false },
    { id: 3, phone: '+7 9** ***-**-67', phone_hidden: true },
  ];
  assert.equal(leadClientMatch(found, '+7 (900) 123-45-67')?.id, 2);
  assert.equal(leadClientMatch(found.slice(2), '79001234567')?.id, 3);
  assert.equal(leadClientMatch(found.slice(0, 2), '8 900 123-45-67'), undefined);
  assert.equal(leadClientMatch(found, 'нет'), undefined);
});

test('activity times: a local date and time goes out as UTC with milliseconds, anything else as none', () => {
  const local = new Date(2024, 4, 1, 14, 30);
  assert.equal(localInputToUtc('2024-05-01T14:30'), local.toISOString());
  assert.match(localInputToUtc('2024-05-01T14:30'), /^\d{4}-\d\d-\d\dT\d\d:\d\d:00\.000Z$/);
  for (const bad of ['', null, 'завтра', '2024-02-30T10:00']) assert.equal(localInputToUtc(bad), null, String(bad));
  assert.deepEqual(interactionInput({ id: 8 }, { interaction_type: null, description: null, created_at: '' }), {
    interaction_type: 'call', description: '', created_at: null, created_by_id: null, is_completed: false, lead_id: 8,
  });
});

test('activity types, tones and durations', () => {
  assert.deepEqual(['call', 'meeting', 'comment', 'email', 'sms'].map(interactionTypeLabel), ['Звонок', 'Встреча', 'Комментарий', 'Письмо', 'sms']);
  assert.deepEqual(['call', 'meeting', 'comment', 'email', 'sms'].map(interactionTone), ['green', 'blue', 'amber', 'purple', 'gray']);
  assert.deepEqual([durationText(0), durationText(null), durationText(15)], ['', '', '· 15 мин']);
});
