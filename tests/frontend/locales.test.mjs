import { test } from 'node:test';
import assert from 'node:assert/strict';

const CODES = ['ru', 'en', 'uk', 'kk', 'es', 'de', 'fr', 'it', 'pt', 'tr', 'zh', 'ar'];
const AREAS = ['core', 'dashboard', 'settings', 'catalog', 'orders', 'leads', 'sync', 'clients', 'users', 'audit', 'kit', 'collab', 'tasks', 'calendar', 'customfields', 'reports', 'shell', 'print', 'notify', 'email', 'exchange', 'journal', 'backups', 'builtins', 'jobs', 'errors'];
const CYRILLIC = new Set(['ru', 'uk', 'kk']);

// The only texts allowed to equal the Russian one, by key: the Latin "Email" that
// Russian itself uses, unit symbols (шт., Б, КБ, МБ) written as in Russian, the
// Kazakh loanword "лид", which Kazakh does not inflect after a number, and the relay's
// "Room ID", which Russian writes in English, and the skin, accent and theme names Ukrainian
// and Kazakh share with Russian.
const SAME_AS_RU = {
  'nav.view.email': ['en'],
  'settings.req.email': ['en'],
  'view.leads.field.email': ['en'],
  'view.leads.summary.email': ['en'],
  'view.deals.unit.one': ['kk'],
  'view.dashboard.pulse.ordersPcs': ['uk'],
  'settings.units.bytes': ['uk', 'kk'],
  'settings.units.kb': ['uk', 'kk'],
  'settings.units.mb': ['uk', 'kk'],
  'settings.backups.colDate': ['uk'],
  'view.sync.relay.room': ['en'],
  // The letters a day field asks for, which Ukrainian writes as Russian does.
  'view.kit.date.dd': ['uk'],
  'view.kit.date.mm': ['uk'],
  // The receipt is a "чек" in Ukrainian and Kazakh as well.
  'view.orders.doc.receipt': ['uk', 'kk'],
  // The e-mail view's words Ukrainian and Kazakh write as Russian does, and the brand "Яндекс".
  'view.email.col.date': ['uk'],
  'view.email.host': ['uk'],
  'view.email.to': ['uk'],
  'view.email.helpServer': ['uk', 'kk'],
  'view.email.tile.yandex': ['uk', 'kk'],
  'view.email.entity.client': ['kk'],
  'view.email.entity.lead': ['kk'],
  // Skin names that Ukrainian writes as Russian does.
  'settings.skin.aurora.name': ['uk'],
  'settings.skin.ocean.name': ['uk'],
  'settings.skin.mono.name': ['uk'],
  // Weekday abbreviations Ukrainian and Kazakh write as Russian does.
  'view.calendar.weekdayShort.1': ['uk'],
  'view.calendar.weekdayShort.2': ['uk'],
  'view.calendar.weekdayShort.3': ['uk', 'kk'],
  'view.calendar.weekdayShort.4': ['uk'],
  'view.calendar.weekdayShort.5': ['uk'],
  'view.calendar.weekdayShort.6': ['uk'],
  // Accent and theme names that Ukrainian and Kazakh write as Russian does.
  'settings.accent.indigo': ['kk'],
  'settings.accent.violet': ['uk', 'kk'],
  'settings.theme.tarvium-0': ['kk'],
  'settings.theme.tarvium-1': ['kk'],
  'settings.theme.tarvium-2': ['uk', 'kk'],
  'settings.theme.tarvium-3': ['uk', 'kk'],
  'settings.theme.retail-0': ['uk', 'kk'],
  'settings.theme.retail-1': ['uk'],
  'settings.theme.retail-2': ['kk'],
  'settings.theme.beauty-1': ['uk', 'kk'],
  'settings.theme.beauty-2': ['uk'],
  'settings.theme.services-0': ['kk'],
  'settings.theme.services-1': ['uk', 'kk'],
  'settings.theme.services-2': ['kk'],
  'settings.theme.services-3': ['kk'],
  // Journal wizard words Ukrainian and Kazakh write as Russian does.
  'view.journal.columnN': ['uk'],
  'view.journal.unset': ['uk'],
  'view.journal.col.field': ['uk'],
  'view.journal.noTitle': ['uk'],
  'view.journal.columnOption': ['uk'],
  'view.journal.field.doc_no': ['uk'],
  'view.journal.field.date': ['uk'],
  'view.journal.field.status': ['uk'],
  'view.journal.report.journal': ['uk', 'kk'],
  'view.journal.report.shop': ['uk'],
  // Trade names that Ukrainian or Kazakh write as Russian does.
  'view.journal.preset.kirvala.title': ['kk'],
  'view.journal.preset.tormika_2.title': ['kk'],
  'view.journal.preset.ferlona.title': ['uk', 'kk'],
  // Built-in profile names that are loanwords or a trade name in Ukrainian or Kazakh too.
  'builtin.profile.furniture_franchise.korfa.name': ['uk'],
  'builtin.profile.services.tire.name': ['uk'],
  'builtin.profile.beauty.cosmetology.name': ['kk'],
  'builtin.profile.services.fitness.name': ['kk'],
  'builtin.profile.services.moto.name': ['kk'],
  'builtin.profile.services.photo.name': ['kk'],
  // Field names Ukrainian writes as Russian does.
  'error.field.title': ['uk'],
  'error.field.budget': ['uk'],
  'error.field.password': ['uk'],
  'error.field.field_type': ['uk'],
  // Words of a gone record's kind that Ukrainian or Kazakh write as Russian does.
  'error.record.warehouses': ['uk'],
  'error.record.contacts': ['uk'],
  'error.record.products': ['uk'],
  'error.record.roles': ['uk'],
  'error.record.permissions': ['uk'],
  'error.record.client_contact_requests': ['uk'],
  'error.record.files': ['uk', 'kk'],
  'error.record.companies': ['kk'],
  'error.record.clients': ['kk'],
  'error.record.leads': ['kk'],
};

const load = async (path) => (await import(new URL(`../../frontend/locales/${path}.js`, import.meta.url))).default;

const bundles = {};
for (const code of CODES) {
  bundles[code] = {};
  for (const area of AREAS) bundles[code][area] = await load(`${code}/${area}`);
}

const placeholders = (text) => (text.match(/\{[^{}]*\}/g) ?? []).sort();

for (const code of CODES) {
  for (const area of AREAS) {
    test(`${code}/${area}: same keys as Russian, real texts, same placeholders`, () => {
      const ru = bundles.ru[area];
      const own = bundles[code][area];
      const missing = Object.keys(ru).filter((k) => !(k in own));
      const extra = Object.keys(own).filter((k) => !(k in ru));
      assert.deepEqual({ missing, extra }, { missing: [], extra: [] });

      for (const [key, text] of Object.entries(own)) {
        assert.equal(typeof text, 'string', key);
        assert.ok(text.trim() !== '', `${key} is empty`);
        assert.deepEqual(placeholders(text), placeholders(ru[key]), `${key} placeholders`);
        if (code === 'ru') continue;
        if (text === ru[key]) {
          assert.ok(SAME_AS_RU[key]?.includes(code), `${key} is the Russian text copied`);
        }
        if (!CYRILLIC.has(code)) assert.doesNotMatch(text, /[\u0400-\u04ff]/, `${key} has Cyrillic letters`);
      }
    });
  }

  test(`${code}: the merged bundle holds every area text`, async () => {
    const merged = await load(code);
    const areas = AREAS.map((area) => bundles[code][area]);
    for (const area of AREAS) {
      for (const key of Object.keys(bundles.ru[area])) assert.ok(key in merged, `${key} missing`);
    }
    // Areas must not share keys, or one would silently override another.
    assert.equal(Object.keys(merged).length, areas.reduce((sum, b) => sum + Object.keys(b).length, 0));
    for (const b of areas) for (const [key, text] of Object.entries(b)) assert.equal(merged[key], text, key);
  });
}

test('the allow-list names only real keys and texts that really are the Russian ones', () => {
  const ru = Object.assign({}, ...Object.values(bundles.ru));
  for (const [key, codes] of Object.entries(SAME_AS_RU)) {
    assert.ok(key in ru, key);
    for (const code of codes) {
      const own = Object.assign({}, ...Object.values(bundles[code]));
      assert.equal(own[key], ru[key], `${code} ${key} no longer needs the exception`);
    }
  }
});

test('the skin section has its texts and every skin its name and hint in every language', async () => {
  const { SKINS } = await import('../../frontend/js/theme.js');
  const keys = ['settings.appearance.skin.title', 'settings.appearance.skin.hint', 'settings.appearance.applySkin',
    'settings.appearance.skin.applied', ...SKINS.flatMap((s) => [`settings.skin.${s.id}.name`, `settings.skin.${s.id}.hint`])];
  for (const code of CODES) {
    for (const key of keys) assert.ok(key in bundles[code].settings, `${code} ${key}`);
  }
  assert.deepEqual(SKINS.map((s) => bundles.ru.settings[`settings.skin.${s.id}.name`]), SKINS.map((s) => s.name));
});
