// The e-mail view's rules: presets by mail domain, the tiles they belong to, the log's times.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { presetFor, tileForAddress, tilePreset, mailDomain, logTime, portValue, TILES } from '../../frontend/js/views/email-model.js';

test('an address finds its provider by the domain after the last at sign', () => {
  const cases = [
    ['Shop@GMAIL.com ', 'smtp.gmail.com', 465, 'ssl', 'google'],
    ['a@b@ya.ru', 'smtp.yandex.ru', 465, 'ssl', 'yandex'],
    ['x@yandex.com', 'smtp.yandex.com', 465, 'ssl', 'yandex'],
    ['x@bk.ru', 'smtp.mail.ru', 465, 'ssl', 'mailru'],
    ['x@hotmail.com', 'smtp-mail.outlook.com', 587, 'starttls', 'outlook'],
  ];
  for (const [address, host, port, encryption, tile] of cases) {
    assert.deepEqual([presetFor(address).host, presetFor(address).port, presetFor(address).encryption], [host, port, encryption], address);
    assert.equal(tileForAddress(address).id, tile, address);
  }
  for (const address of ['x@example.ru', 'no-at-sign', '', null]) {
    assert.equal(presetFor(address), null, String(address));
    assert.equal(tileForAddress(address), null, String(address));
  }
  assert.equal(mailDomain(' a@Mail.RU '), 'mail.ru');
  // Every provider tile's first domain has a preset; "other" has none.
  for (const t of TILES) assert.equal(Boolean(tilePreset(t)), t.id !== 'other', t.id);
});

test('log times read as day.month.year hours:minutes, and the port field as a number or null', () => {
  const local = new Date(2026, 0, 5, 7, 3);
  assert.equal(logTime(local.toISOString()), '05.01.2026 07:03');
  assert.equal(logTime(''), '—');
  assert.equal(logTime(null), '—');
  assert.equal(logTime('вчера'), 'вчера');
  assert.deepEqual(['', ' 2525 ', 'abc', '70000'].map(portValue), [null, 2525, null, null]);
});
