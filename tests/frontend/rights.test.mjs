import { test } from 'node:test';
import assert from 'node:assert/strict';

import { VIEW_RIGHTS, loadRights, forgetRights, mayOpen } from '../../frontend/js/rights.js';

test('a view opens with every right its lists need; unknown rights hide nothing', async () => {
  forgetRights();
  assert.ok(Object.keys(VIEW_RIGHTS).every(mayOpen));
  // A sales manager's rights; the check of admin:audit fails and counts as not held.
  const sales = new Set(['order:view', 'lead:view', 'task:list', 'report:view', 'product:view', 'stock:view',
    'company:view', 'contact:view', 'admin:users']);
  await loadRights(async (c) => {
    if (c === 'admin:audit') throw new Error('база данных: занята');
    return sales.has(c);
  });
  const cases = [
    ['orders', true], ['deals', true], ['calendar', true], ['warehouse', true], ['clients', true], ['settings', true],
    ['dashboard', true], ['audit', false], ['customfields', false], ['email', false],
    // One of the two rights of the users view is not enough.
    ['users', false],
  ];
  for (const [view, open] of cases) assert.equal(mayOpen(view), open, view);
  // An answer that is not a plain true is no grant.
  await loadRights(async () => 'true');
  assert.equal(mayOpen('orders'), false);
  forgetRights();
  assert.equal(mayOpen('audit'), true);
});
