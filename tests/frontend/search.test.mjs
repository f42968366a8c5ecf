import { test } from 'node:test';
import assert from 'node:assert/strict';

import { searchScore, itemScore, rankItems, SEARCH_RESULT_LIMIT } from '../../frontend/js/search.js';

test('score of a query against a text', () => {
  const cases = [
    ['', 'Заказы', 1],
    ['зак', 'Заказы', 1000],
    ['ЗАК', 'заказы', 1000],
    ['каз', 'Заказы', 698],
    ['роли', 'Пользователи и роли', 700 - 15],
    ['x', `${'a'.repeat(150)}x`, 600],
    ['ззы', 'Заказы', 12 + 5 + 12],
    ['зкз', 'Заказы', 12 + 5 + 5],
    ['з к', 'Заказы', 12 + 5],
    ['заказы', 'Заказ', 0],
    ['щ', 'Заказы', 0],
  ];
  for (const [query, text, expected] of cases) assert.equal(searchScore(query, text), expected, `${query} / ${text}`);
});

test('an item matches by title, or by its group at 20 points less', () => {
  const orders = { title: 'Заказы', subtitle: 'Продажи', kind: 'Раздел' };
  assert.equal(itemScore('зак', orders), 1000);
  assert.equal(itemScore('прод', orders), 700 - 7 - 20);
  assert.equal(itemScore('щ', orders), 0);
});

test('ranking: empty query lists sections with the shortest names; a query orders by score', () => {
  const titles = ['Дашборд', 'Заказы', 'Лиды', 'Воронка', 'Отчёты', 'Клиенты', 'Компании', 'Контакты', 'Задачи',
    'Календарь', 'Товары', 'Склад', 'Точки', 'Коллаборация', 'Пользователи и роли', 'Синхронизация', 'Импорт'];
  const items = titles.map((title) => ({ title, subtitle: '', kind: 'Раздел' }));
  items.push({ title: 'Помощь', kind: 'Другое' }, { title: '', kind: 'Раздел' });

  const first = rankItems('', items);
  assert.equal(first.length, SEARCH_RESULT_LIMIT);
  assert.deepEqual(first.slice(0, 3).map((i) => i.title), ['Лиды', 'Склад', 'Точки']);
  assert.ok(first.every((i) => i.kind === 'Раздел'));

  // Equal prefix scores: the shorter name first; a subsequence match ranks below.
  assert.deepEqual(rankItems('  ко ', items).map((i) => i.title), ['Компании', 'Контакты', 'Коллаборация']);
  assert.deepEqual(rankItems('ка', items).map((i) => i.title), [
    'Календарь', 'Заказы', 'Воронка', 'Компании', 'Контакты', 'Коллаборация', 'Склад',
  ]);
  assert.deepEqual(rankItems('щщщ', items), []);
});
