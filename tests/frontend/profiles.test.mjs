import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  seedHash, drawSequence, distributeStatuses, generateSampleData, FLOW_WEIGHTS, STATUS_FLOW, groupProfileCards,
  profileIcon, profileAccent, previewPalette, previewDocuments, previewStatus, previewLabels, hiddenGroupNames,
} from '../../frontend/js/views/settings/profile-model.js';
import {
  setCurrentProfile, currentProfileId, currentProfileCluster, isFranchiseProfile, profileHiddenNav,
  profileHidesWarehouse, isDocumentEnabled, documentName,
} from '../../frontend/js/profile-state.js';
import { isColourValue, paletteEntries } from '../../frontend/js/theme.js';
import { requisitesAreStub } from '../../frontend/js/views/settings/about.js';
import { profileSwatch } from '../../frontend/js/onboarding.js';
import { buildProfilePreview } from '../../frontend/js/views/settings/profile.js';

test('sample data of retail/shop: seed, first draw, counts and totals are fixed', () => {
  assert.equal(seedHash('retail/shop'), 917394938);
  assert.equal(seedHash('default'), 823531944);
  assert.equal(drawSequence(917394938)(), 0.8237129964400083);
  const data = generateSampleData({ id: 'retail/shop', cluster: 'retail' }, { today: new Date(2026, 2, 20) });
  assert.deepEqual(data.orders_by_status,
    { pending: 2, new: 3, confirmed: 5, in_progress: 6, assembled: 4, delivered: 3, completed: 2, cancelled: 1 });
  assert.equal(data.orders_total, 26);
  assert.equal(data.revenue_total, 46200);
  assert.equal(data.avg_check, 9240);
  assert.equal(data.clients_total, 16);
  assert.match(String(buildProfilePreview({ id: 'retail/shop', cluster: 'retail' })), /16 клиентов в базе/);
  assert.equal(data.leads_total, 32);
  // The six newest, newest first, ties by the higher number.
  assert.equal(data.sample_orders.length, 6);
  for (let i = 1; i < 6; i += 1) {
    const [a, b] = [data.sample_orders[i - 1], data.sample_orders[i]];
    assert.ok(a.daysAgo < b.daysAgo || (a.daysAgo === b.daysAgo && a.no > b.no));
  }
  for (const o of data.sample_orders) {
    assert.equal(o.amount % 100, 0);
    assert.match(o.date, /^\d{2}\.\d{2}\.\d{4}$/);
  }
  // Same profile, same figures; only the dates follow today.
  const again = generateSampleData({ id: 'retail/shop' }, { today: new Date(2026, 5, 1) });
  assert.deepEqual(again.sample_orders.map((o) => [o.no, o.client, o.amount]),
    data.sample_orders.map((o) => [o.no, o.client, o.amount]));
});

test('sample data: seed text falls back to the name, then to "default"; unknown clusters use the retail words', () => {
  const byName = generateSampleData({ name: 'retail/shop' });
  assert.equal(byName.revenue_total, 46200);
  const plain = generateSampleData({});
  const fixed = generateSampleData({ id: 'default' });
  assert.deepEqual(plain.orders_by_status, fixed.orders_by_status);
  const franchise = generateSampleData({ id: 'furniture_franchise/korfa', cluster: 'furniture_franchise' }, { sample: 26 });
  const retail = generateSampleData({ id: 'furniture_franchise/korfa', cluster: 'retail' }, { sample: 26 });
  assert.deepEqual(franchise.sample_orders, retail.sample_orders);
  assert.equal(generateSampleData({ id: 'x' }, { orders: 0 }).orders_total, 26);
  assert.equal(generateSampleData({ id: 'x' }, { orders: 3, sample: 2 }).sample_orders.length, 2);
});

test('every weighted status gets an order once there are as many orders as statuses', () => {
  for (const total of [8, 9, 26, 100]) {
    const counts = distributeStatuses(total, FLOW_WEIGHTS, drawSequence(seedHash(`t${total}`)));
    assert.equal(Object.values(counts).reduce((a, b) => a + b, 0), total);
    for (const s of STATUS_FLOW) assert.ok(counts[s.key] >= 1, `${total} ${s.key}`);
  }
  const few = distributeStatuses(3, FLOW_WEIGHTS, drawSequence(1));
  assert.equal(Object.values(few).reduce((a, b) => a + b, 0), 3);
  const only = distributeStatuses(5, { new: 1 }, drawSequence(1));
  assert.equal(only.new, 5);
});

test('cards: cluster order, subtype order, unknown clusters last in a group without heading', () => {
  const list = [
    { id: 'services/tire', cluster: 'services', subtype: 'tire' },
    { id: 'medical/clinic', cluster: 'medical', subtype: 'clinic' },
    { id: 'retail/clothes', cluster: 'retail', subtype: 'clothes' },
    { id: 'retail/atelier', cluster: 'retail', subtype: 'atelier' },
    { id: 'retail/shop', cluster: 'retail', subtype: 'shop' },
    { cluster: 'retail', subtype: 'nameless' },
    { name: 'Только имя', cluster: 'beauty', subtype: 'zz' },
    { id: 'services/station', cluster: 'services', subtype: 'station' },
  ];
  const groups = groupProfileCards(list);
  assert.deepEqual(groups.map((g) => g.heading),
    ['Торговля и производство', 'Красота и здоровье', 'Авто и техобслуживание', null]);
  assert.deepEqual(groups.map((g) => g.cards.map((c) => c.id ?? c.name)), [
    ['retail/shop', 'retail/atelier', 'retail/clothes'], ['Только имя'], ['services/station', 'services/tire'],
    ['medical/clinic'],
  ]);
  assert.deepEqual(groupProfileCards('nope'), []);
});

test('card icon, accent and hidden groups', () => {
  assert.equal(profileIcon({ subtype: 'Salon' }, null), 'sparkles');
  assert.equal(profileIcon({}, { subtype: 'korfa' }), 'crown');
  assert.equal(profileIcon({ subtype: 'unknown' }, { id: 'x/unknown' }), 'layers');
  const cases = [['#c8964f', '#c8964f'], ['#abc', '#abc'], ['#AABBCCDD', '#AABBCCDD'], ['#ab', 'var(--accent)'],
    ['pink', 'var(--accent)'], [12, 'var(--accent)'], ['#123456789', 'var(--accent)']];
  for (const [value, accent] of cases) assert.equal(profileAccent({ palette: { '--accent': value } }), accent, String(value));
  assert.equal(profileAccent(null), 'var(--accent)');
  assert.deepEqual(hiddenGroupNames({ nav: { hidden_groups: ['catalog', 7, 'team'] }, labels: { group: { catalog: 'Услуги' } } }),
    ['Услуги', 'team']);
  assert.deepEqual(hiddenGroupNames({ nav: { hidden_groups: 'catalog' } }), []);
});

test('palette: only style variables with # and 3 to 8 hex digits are taken', () => {
  for (const [v, ok] of [['#fff', true], ['#0f1420', true], ['#0F1420AA', true], ['#ff', false], ['red', false],
    ['#ggg', false], ['#fff; color: red', false], [null, false]]) assert.equal(isColourValue(v), ok, String(v));
  const palette = { '--accent': '#4f8cff', '--bg': 'url(x)', color: '#fff', '--x;y': '#fff', '--text-dim': '#93a0bd' };
  assert.deepEqual(paletteEntries({ palette }), [['--accent', '#4f8cff'], ['--text-dim', '#93a0bd']]);
  assert.deepEqual(previewPalette({ palette }), [['--accent', '#4f8cff'], ['--text-dim', '#93a0bd']]);
  assert.deepEqual(paletteEntries({ palette: ['#fff'] }), []);
  assert.deepEqual(paletteEntries(null), []);
});

test('preview documents, statuses and words', () => {
  const names = (p) => previewDocuments(p).map(([, n]) => n);
  assert.deepEqual(names({}), ['Бланк заказа', 'Наряд на доставку', 'Счёт', 'Карта визита', 'Заказ-наряд', 'Отчёт по выручке']);
  assert.deepEqual(names({ documents: {} }), []);
  assert.deepEqual(names({ documents: { receipt: { name: 'Чек', enabled: true }, label: { enabled: false },
    order_blank: { name: '' }, own_doc: {} } }), ['Чек', 'Бланк заказа', 'own_doc']);
  assert.deepEqual(names({ documents: { a: { enabled: false } } }), []);
  assert.deepEqual(previewStatus({ statuses: { order: { new: { label: 'Запись', color: '' } } } }, 'new'),
    { label: 'Запись', color: 'blue' });
  assert.deepEqual(previewStatus({}, 'archived'), { label: 'archived', color: 'gray' });
  assert.deepEqual(previewLabels({ labels: { view: { orders: 'Визиты', clients: '' }, entity: { client: 'Гость' } } }),
    { orders: 'Визиты', clients: 'Клиенты', leads: 'Лиды', client: 'Гость', product: 'Товар' });
});

test('current profile: id, cluster, franchise test, hidden navigation and documents', () => {
  const ids = [
    [{ id: 'beauty/salon' }, 'beauty/salon', 'beauty', false],
    [{ id: '', cluster: 'services', subtype: 'tire' }, 'services/tire', 'services', false],
    [{ cluster: 'services', subtype: '' }, 'services', 'services', false],
    [{ id: 'korfa/x' }, 'korfa/x', 'furniture_franchise', false],
    [{ cluster: 'furniture_franchise', subtype: 'korfa' }, 'furniture_franchise/korfa', 'furniture_franchise', true],
    [{ id: 'furniture_franchise/korfa' }, 'furniture_franchise/korfa', 'furniture_franchise', true],
    [{ cluster: 5, subtype: 'x' }, '', '', false],
    [null, '', '', false],
  ];
  for (const [p, id, cluster, franchise] of ids) {
    setCurrentProfile(p);
    assert.equal(currentProfileId(), id, JSON.stringify(p));
    assert.equal(currentProfileCluster(), cluster, JSON.stringify(p));
    assert.equal(isFranchiseProfile(), franchise, JSON.stringify(p));
  }
  assert.deepEqual(profileHiddenNav({ nav: { hidden_views: 'warehouse', hidden_groups: ['team', 3] } }),
    { groups: ['team'], views: [] });
  assert.deepEqual(profileHiddenNav({ nav: [] }), { groups: [], views: [] });
  setCurrentProfile({ nav: { hidden_groups: ['catalog'] } });
  assert.equal(profileHidesWarehouse(), false);
  setCurrentProfile({ nav: { hidden_views: ['warehouse'] }, documents: { receipt: { enabled: null }, label: { enabled: false, name: '' } } });
  assert.equal(profileHidesWarehouse(), true);
  assert.equal(isDocumentEnabled('receipt'), true);
  assert.equal(isDocumentEnabled('label'), false);
  assert.equal(isDocumentEnabled('work_order'), false);
  assert.equal(documentName('label', 'Наклейка'), 'Наклейка');
  setCurrentProfile(null);
  assert.equal(isDocumentEnabled('work_order'), true);
});

test('requisites count as not filled in while they carry the right holder\'s own name or none', () => {
  const cases = [[{ org_name: 'ООО «Тарвик»' }, true], [{ org_name: '' }, true], [{}, true], [null, true],
    [{ org_name: 'ООО Ромашка' }, false]];
  for (const [req, stub] of cases) assert.equal(requisitesAreStub(req), stub, JSON.stringify(req));
});

test('onboarding swatches: listed profiles have their colour, others follow the accent', () => {
  assert.equal(profileSwatch('services/tire'), '#22d3ee');
  assert.equal(profileSwatch('retail/clothes'), 'var(--accent)');
});

test('a profile\'s own words show only in Russian; another language keeps the interface\'s translations', async () => {
  const { setBundleLoader, setLocale } = await import('../../frontend/js/i18n.js');
  const { profileViewLabel } = await import('../../frontend/js/profile-state.js');
  const { orderStatusLabel } = await import('../../frontend/js/views/orders-rules.js');
  setBundleLoader((code) => import(`../../frontend/locales/${code}.js`));
  const salon = {
    id: 'beauty/salon',
    labels: { view: { orders: 'Визиты' }, entity: { client: 'Гость' } },
    statuses: { order: { assembled: { label: 'Ожидает гостя', color: 'purple' }, fitting: { label: 'Примерка' } } },
    documents: { visit_card: { name: 'Карточка визита', enabled: true } },
  };
  const shown = () => [
    profileViewLabel('orders'), orderStatusLabel('assembled'), orderStatusLabel('fitting'), orderStatusLabel('overdue'),
    documentName('visit_card', 'standard'), previewLabels(salon).client, previewStatus(salon, 'assembled').label,
    previewDocuments(salon)[0][1],
  ];
  // The view name, a built-in and an own status, one without the profile's word, a document, the preview's words.
  const cases = {
    ru: ['Визиты', 'Ожидает гостя', 'Примерка', 'Просрочен', 'Карточка визита', 'Гость', 'Ожидает гостя', 'Карточка визита'],
    en: [null, 'Assembled', 'Примерка', 'Overdue', 'standard', 'Client', 'Assembled', 'Visit card'],
    de: [null, 'Zusammengestellt', 'Примерка', 'Überfällig', 'standard', 'Kunde', 'Zusammengestellt', 'Besuchskarte'],
  };
  setCurrentProfile(salon);
  try {
    for (const [code, expected] of Object.entries(cases)) {
      await setLocale(code, { persist: false, notify: false });
      assert.deepEqual(shown(), expected, code);
    }
  } finally {
    await setLocale('ru', { persist: false, notify: false });
    setCurrentProfile(null);
  }
});
