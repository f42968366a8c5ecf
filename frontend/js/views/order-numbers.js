// The numbers of the orders other records point to by id (a converted lead, a task), so they
// show the order as its card and list do ("MIT/4"), not by its internal id. Asked once per
// drawing, and only when something points to an order.
import { listOrders } from '../api.js';
import { text } from '../kit/text.js';

const given = (id) => id !== undefined && id !== null && id !== '';

/** A map from order id to order number for the ids given; empty without any, or when the list cannot be read. */
export async function orderNumbers(ids) {
  const wanted = new Set([...(ids ?? [])].filter(given).map(String));
  const numbers = new Map();
  if (wanted.size === 0) return numbers;
  let orders;
  try {
    orders = await listOrders(null);
  } catch {
    return numbers;
  }
  for (const o of Array.isArray(orders) ? orders : []) {
    const id = text(o?.id);
    if (wanted.has(id) && text(o?.order_number) !== '') numbers.set(id, text(o.order_number));
  }
  return numbers;
}

/** The order's number from the map, else its id (an order this user cannot see, or one deleted). */
export const orderRef = (numbers, id) => numbers?.get(String(id)) ?? text(id);
