// Start-up of the main window: wires the frame, shows health and sync state,
// subscribes to the back end's updates, closes the splash no earlier than its
// intro allows, passes the sign-in gate and opens the dashboard.
import { invokeCommand, keyRefusal, listenEvent, onKeyRefused } from './bridge.js';
import { applyProfile, checkPermission, getOrgCompany, health, profileStatus, relayStatus, syncStatus } from './api.js';
import { applyUserLocale, initLocale, onLocaleChange, t, translateDom } from './i18n.js';
import { errorText, installFieldChecks, showToast } from './kit.js';
import { mountNotificationCentre, refreshNotifications } from './notifications.js';
import { initSearch } from './search.js';
import {
  applyProfileToShell,
  currentProfile,
  ensureVisibleView,
  initShell,
  loadActiveProfile,
  navigate,
  redrawIndicators,
  refreshCurrentView,
  refreshNavVisibility,
  relayTicket,
  renderRelayIndicator,
  renderSyncIndicator,
  renderSyncUnavailable,
  wireNavigation,
} from './shell.js';
import { applySkin, applyUiSettings, fetchUiSettings } from './theme.js';
import { refreshSessionControls, runSignInGate, showKeyRefused } from './gate.js';
import { moduleAvailable } from './router.js';
import { runOnboarding } from './onboarding.js';
import { loadRights } from './rights.js';
import { drawDatabaseHealth, watchDatabaseHealth } from './db-health.js';

// Taken first thing so the splash timing counts from script evaluation.
const scriptStart = performance.now();

// The splash plays its full intro before the main window appears; the safety
// timer still closes it if start-up hangs (e.g. a command that never answers).
const MIN_SPLASH_MS = 4200;
const SAFETY_TIMER_MS = 5000;
const FALLBACK_PROFILE = 'retail/shop';
const REQUISITES_DEFERRED_KEY = 'requisites_prompt_deferred';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let splashCloseRequested = false;
let startSyncStatus = null;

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

const appliedCount = (payload) => {
  const n = Number(payload?.applied);
  return Number.isFinite(n) ? n : 0;
};

// Each step of a hook or of the sequence that may fail on its own.
async function quietly(step) {
  try {
    await step();
  } catch {
    /* ignored: the page works with what it has */
  }
}

async function subscribe(event, handler) {
  try {
    await listenEvent(event, handler);
  } catch (err) {
    console.warn(`subscription to ${event} failed:`, err);
  }
}

async function showHealth() {
  const badge = document.getElementById('brand-health');
  try {
    badge.textContent = String(await health());
  } catch {
    badge.textContent = t('shell.health.error', 'ошибка');
  }
}

async function drawSyncStatus() {
  renderSyncIndicator(await syncStatus());
}

async function drawRelayStatus() {
  const ticket = relayTicket();
  renderRelayIndicator(await relayStatus(), ticket);
}

async function applyAppearance() {
  const settings = await fetchUiSettings();
  applyUiSettings(settings);
  applySkin(settings.skin);
}

function readDeferred() {
  try {
    return globalThis.localStorage?.getItem(REQUISITES_DEFERRED_KEY) != null;
  } catch {
    return false;
  }
}

// Modules another part of the interface supplies; absent ones are skipped.
async function optionalModule(path) {
  const url = new URL(path, import.meta.url).href;
  if (!(await moduleAvailable(url))) return null;
  try {
    return await import(url);
  } catch (err) {
    console.warn(`${path} не загрузился:`, err);
    return null;
  }
}

const hasData = (status) =>
  Boolean(status?.counts && typeof status.counts === 'object') &&
  Object.values(status.counts).some((v) => Number(v) > 0);

/**
 * Settles the business profile after sign-in; false when the frame should stay
 * without a view. A failed call lets the start-up go on.
 */
async function decideProfile() {
  try {
    const status = await profileStatus();
    if (status?.selected) return true;
    if (hasData(startSyncStatus)) {
      applyProfileToShell(await applyProfile(FALLBACK_PROFILE));
      return true;
    }
    // Also after a wizard that could not load the profiles: nothing is selected then.
    await runOnboarding(document.body);
    const after = await profileStatus();
    return Boolean(after?.selected);
  } catch {
    return true;
  }
}

async function offerRequisites() {
  // Only who may set the organisation is asked: for anyone else the dialog's first step,
  // creating the company, would leave a stray one at every start.
  if ((await checkPermission('admin:settings')) !== true) return;
  const org = await getOrgCompany();
  if (org || readDeferred()) return;
  const settingsView = await optionalModule('./views/settings.js');
  if (typeof settingsView?.openRequisitesModal === 'function') {
    Promise.resolve(settingsView.openRequisitesModal()).catch((err) => console.warn('requisites prompt failed:', err));
  }
}

async function startApp() {
  installFieldChecks();
  wireNavigation();
  await quietly(initLocale);
  // After the language is known, so the bell's tooltip is in it from the start.
  mountNotificationCentre((view) => navigate(view));
  // The first call already told a tab with a stale key so: nothing more is drawn.
  if (keyRefusal()) return;
  onLocaleChange(async () => {
    await quietly(() => applyProfileToShell(currentProfile()));
    await quietly(refreshCurrentView);
    await quietly(redrawIndicators);
    await quietly(() => drawDatabaseHealth());
    await quietly(() => translateDom());
  });

  await showHealth();
  try {
    startSyncStatus = await syncStatus();
    renderSyncIndicator(startSyncStatus);
  } catch {
    startSyncStatus = null;
    renderSyncUnavailable();
  }
  await quietly(drawRelayStatus);

  await subscribe('sync://updated', async ({ payload }) => {
    await quietly(drawSyncStatus);
    const applied = appliedCount(payload);
    if (applied > 0) {
      showToast(t('view.sync.applied', 'Синхронизация: применено изменений — {count}', { count: applied }), 'success');
      await refreshCurrentView();
      await refreshNotifications();
    }
  });
  await subscribe('relay://updated', async ({ payload }) => {
    await quietly(drawRelayStatus);
    if (appliedCount(payload) > 0) {
      await refreshCurrentView();
      await refreshNotifications();
    }
  });

  await quietly(async () => applyProfileToShell(await loadActiveProfile()));
  await ensureVisibleView();
  await quietly(applyAppearance);
  await quietly(initShell);
  await quietly(initSearch);

  await subscribe('profiles://updated', async () => {
    try {
      applyProfileToShell(await loadActiveProfile());
      await ensureVisibleView();
      await applyAppearance();
      await refreshCurrentView();
    } catch (err) {
      showToast(errorText(err), 'error');
    }
  });

  await closeSplash();
  if (keyRefusal()) return;

  const userId = await runSignInGate();
  if (userId === null || userId === undefined) return;
  await quietly(() => applyUserLocale(userId));
  await quietly(refreshSessionControls);
  // Only a signed-in user may see the relay's state: drawn again now that somebody is.
  await quietly(drawRelayStatus);
  await quietly(loadRights);
  await quietly(watchDatabaseHealth);
  refreshNavVisibility();
  if (!(await decideProfile())) return;
  await quietly(offerRequisites);
  try {
    await navigate('dashboard');
  } catch (err) {
    console.warn('dashboard render failed:', err);
  }
}

onKeyRefused(showKeyRefused);
if (keyRefusal()) {
  // A serve-mode tab that never had the key asks the back end nothing.
  showKeyRefused(keyRefusal());
} else {
  setTimeout(closeSplash, SAFETY_TIMER_MS);
  startApp();
}
