import { invokeCommand, listenEvent } from './bridge.js';
import { health } from './api.js';

// Taken first thing so the splash timing counts from script evaluation.
const scriptStart = performance.now();

// The splash plays its full intro before the main window appears; the safety
// timer still closes it if start-up hangs (e.g. a command that never answers).
const MIN_SPLASH_MS = 4200;
const SAFETY_TIMER_MS = 5000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let splashCloseRequested = false;

async function closeSplash() {
  // Marked before any await, so the timer and the sequence never both call it.
  if (splashCloseRequested) return;
  splashCloseRequested = true;
  const remaining = MIN_SPLASH_MS - (performance.now() - scriptStart);
  if (remaining > 0) await sleep(remaining);
  try {
    await invokeCommand('close_splashscreen');
  } catch (err) {
    console.warn('close_splashscreen недоступен:', err);
  }
  document.body.dataset.ready = '1';
}

async function showHealth() {
  const badge = document.getElementById('brand-health');
  try {
    badge.textContent = String(await health());
  } catch {
    badge.textContent = 'ошибка';
  }
}

async function subscribe(event, handler) {
  try {
    await listenEvent(event, handler);
  } catch (err) {
    console.warn(`subscription to ${event} failed:`, err);
  }
}

const appliedCount = (payload) => {
  const n = Number(payload?.applied);
  return Number.isFinite(n) ? n : 0;
};

async function startApp() {
  await showHealth();
  await subscribe('sync://updated', ({ payload }) => {
    console.debug('sync://updated, applied', appliedCount(payload));
  });
  await subscribe('relay://updated', ({ payload }) => {
    console.debug('relay://updated, applied', appliedCount(payload));
  });
  await subscribe('profiles://updated', () => {
    console.debug('profiles://updated');
  });
  await closeSplash();
}

setTimeout(closeSplash, SAFETY_TIMER_MS);
startApp();
