// The clients, contacts, companies, users and audit views and their dialogs, opened in English
// and in Arabic: nothing of the program's own shows in Russian and no text key shows raw. The
// records are named in Latin letters, so any Cyrillic on screen is the program's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSignedIn } from './harness.mjs';

let app;
let chrome;
let page;
let problems;

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'en-US', ownerName: 'Olivia Owner' }));
  await page.evaluate(async () => {
    const api = await import('/js/api.js');
    const shop = await api.createShop({ name: 'Main Street' });
    const company = await api.createCompany({ name: 'Acme Ltd', inn: '7701234567', phone: '+1 555 0100', website: 'https://acme.test' });
    await api.createContact({ company_id: company.id, full_name: 'Carl Contact', position: 'Buyer', phone: '+1 555 0101', is_main: true });
    await api.createClient({ full_name: 'Ann Client', phone: '+1 555 0102', email: 'ann@example.test', source: 'web', shop_id: shop.id });
    await api.createUser({ username: 'cashier', full_name: 'Cash Ier', password: 'abcd', is_active: true });
  });
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const ROOTS = {
  clients: '#view .clients-view tbody tr',
  contacts: '#view .contacts-view tbody tr',
  companies: '#view .companies-view tbody tr',
  users: '#view .admin-view [data-panel="users"] tbody tr',
  audit: '#view .audit-view .audit-table tbody tr',
};

// The Russian letters and the raw keys in what a part of the page shows, with their places.
function faultsIn(selector) {
  return page.evaluate((sel) => {
    const found = [];
    const look = (where, value) => {
      for (const line of String(value ?? '').split('\n')) {
        if (/[\u0400-\u04ff]/.test(line) || /\b(view|perm|settings|state)\.[a-zA-Z]+\.[a-zA-Z.]+/.test(line)) {
          found.push(`${where}: ${line.trim().slice(0, 160)}`);
        }
      }
    };
    for (const root of document.querySelectorAll(sel)) {
      look(sel, root.innerText);
      for (const el of root.querySelectorAll('[title],[placeholder],[aria-label]')) {
        for (const name of ['title', 'placeholder', 'aria-label']) {
          if (el.hasAttribute(name)) look(`${el.tagName.toLowerCase()}@${name}`, el.getAttribute(name));
        }
      }
    }
    return found;
  }, selector);
}

async function openView(key) {
  await page.evaluate(async (k) => (await import('/js/router.js')).navigate(k), key);
  await page.locator(ROOTS[key]).first().waitFor();
}

const modal = () => page.locator('.modal');

async function closeModal() {
  await page.keyboard.press('Escape');
  await modal().waitFor({ state: 'detached' });
}

for (const locale of ['en', 'ar']) {
  test(`${locale}: the views and dialogs of clients, users and audit show no Russian and no raw key`, async () => {
    await page.evaluate(async (code) => (await import('/js/i18n.js')).setLocale(code), locale);
    const faults = {};
    const check = async (name, selector) => {
      const found = await faultsIn(selector);
      if (found.length) faults[name] = found;
    };

    await openView('clients');
    await check('clients', '#view');
    await page.locator(ROOTS.clients).first().locator('[data-act="edit"]').click();
    await page.locator('.modal .att-empty').last().waitFor();
    await page.waitForFunction(() => !document.querySelector('.modal .att-list')?.textContent.includes('…'));
    await check('client form', '.modal-overlay');
    await closeModal();
    await page.click('#view [data-act="requests"]');
    await modal().locator('h4').first().waitFor();
    await check('contact requests', '.modal-overlay');
    await closeModal();
    await page.fill('#q', 'no such client');
    await check('clients, nothing found', '#view');

    await openView('contacts');
    await check('contacts', '#view');
    await page.click('#add-contact');
    await check('contact form', '.modal-overlay');
    await closeModal();

    await openView('companies');
    await check('companies', '#view');
    await page.locator(ROOTS.companies).first().locator('[data-act="edit"]').click();
    await check('company form', '.modal-overlay');
    await closeModal();

    await openView('users');
    await check('users', '#view');
    await page.locator(ROOTS.users, { hasText: 'cashier' }).locator('[data-act="roles"]').click();
    await page.locator('.modal .role-assignments .muted').waitFor();
    await page.waitForFunction(() => !document.querySelector('.modal .role-assignments')?.textContent.includes('…'));
    await check('user roles', '.modal-overlay');
    await closeModal();
    await page.click('#view [data-tab="roles"]');
    await check('roles', '#view');
    await page.locator('#view [data-panel="roles"] tbody tr').first().locator('[data-act="perms"]').click();
    await modal().locator('.perm-row').first().waitFor();
    await check('role rights', '.modal-overlay');
    await closeModal();

    await openView('audit');
    await check('audit', '#view');
    await page.locator(ROOTS.audit).first().locator('[data-act="details"]').click();
    await modal().locator('.audit-detail-head').waitFor();
    await check('audit entry', '.modal-overlay');
    await closeModal();

    assert.deepEqual(faults, {});
    assert.equal(await page.evaluate(() => document.documentElement.dir), locale === 'ar' ? 'rtl' : 'ltr');
  });
}

test('no page errors on the way', () => {
  assert.deepEqual(problems.filter((p) => p.startsWith('page error')), []);
});
