// A multi-step form in a dialog of its own: chips and a rail in the head, one
// lazily built section per step, and a footer that validates on the way
// forward. Independent of the kit's single modal, which it leaves open.
import { t } from './i18n.js';
import { showToast } from './kit.js';

const messageOf = (err) => {
  if (err && typeof err === 'object' && err.message !== undefined && err.message !== null) return String(err.message);
  return String(err);
};

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function button(className, text) {
  const b = el('button', className, text);
  b.type = 'button';
  return b;
}

/**
 * Opens the wizard and resolves true when it finished, false when it was
 * cancelled.
 */
export function openWizard(options = {}) {
  const steps = Array.isArray(options.steps) ? options.steps : [];
  if (steps.length === 0) return Promise.reject(new Error('openWizard: no steps'));

  const o = {
    title: '',
    subtitle: '',
    kicker: 'Tarvik CRM',
    state: {},
    finishLabel: t('shell.wizard.finish', 'Готово'),
    nextLabel: t('shell.wizard.next', 'Далее'),
    backLabel: t('shell.wizard.back', 'Назад'),
    cancelLabel: t('shell.wizard.cancel', 'Отмена'),
    skipLabel: t('shell.wizard.skip', 'Пропустить'),
    wide: false,
    startIndex: 0,
    ...options,
  };
  const state = o.state && typeof o.state === 'object' ? o.state : {};
  const count = steps.length;

  let resolveResult;
  const result = new Promise((resolve) => { resolveResult = resolve; });

  const run = {
    current: -1,
    highest: 0,
    entered: new Set(),
    visited: new Set(),
    busy: false,
    closed: false,
    built: new Map(), // index -> { section, content, ctx }
  };

  // ---- markup ----
  const overlay = el('div', 'wz-overlay');
  overlay.setAttribute('role', 'dialog');
  overlay.setAttribute('aria-modal', 'true');
  const panel = el('div', `wz-panel${o.wide ? ' wide' : ''}`);
  overlay.append(panel);

  const head = el('div', 'wz-head');
  const kicker = el('div', 'wz-kicker');
  kicker.append(el('span', 'wz-kicker-dot'), document.createTextNode(String(o.kicker ?? '')));
  const titleRow = el('div', 'wz-title-row');
  const titleBox = el('div', 'wz-title-box');
  if (o.title) titleBox.append(el('div', 'wz-title', o.title));
  if (o.subtitle) titleBox.append(el('div', 'wz-sub', o.subtitle));
  const closeBtn = button('wz-close', '×');
  closeBtn.title = String(o.cancelLabel);
  closeBtn.setAttribute('aria-label', String(o.cancelLabel));
  titleRow.append(titleBox, closeBtn);
  const chips = el('div', 'wz-chips');
  const chipEls = steps.map((step, i) => {
    const chip = button('wz-chip');
    chip.append(
      el('span', 'wz-chip-n', i + 1),
      el('span', 'wz-chip-label', step?.label || step?.title || t('shell.wizard.step', 'Шаг {n}', { n: i + 1 })),
    );
    chip.addEventListener('click', () => {
      if (run.busy || run.closed || i > run.highest) return;
      goto(i);
    });
    chips.append(chip);
    return chip;
  });
  const rail = el('div', 'wz-rail');
  const railFill = el('div', 'wz-rail-fill');
  rail.append(railFill);
  head.append(kicker, titleRow, chips, rail);

  const body = el('div', 'wz-body');

  const foot = el('div', 'wz-foot');
  const cancelBtn = button('btn ghost', o.cancelLabel);
  const backBtn = button('btn ghost', o.backLabel);
  const errLine = el('div', 'wz-err');
  errLine.hidden = true;
  errLine.setAttribute('role', 'alert');
  const progress = el('div', 'wz-progress');
  const skipBtn = button('btn ghost', o.skipLabel);
  const nextBtn = button('btn primary');
  const spin = el('span', 'wz-spin');
  spin.hidden = true;
  spin.setAttribute('aria-hidden', 'true');
  const nextLabel = el('span', 'wz-next-label');
  nextBtn.append(spin, nextLabel);
  foot.append(cancelBtn, backBtn, errLine, el('div', 'wz-spacer'), progress, skipBtn, nextBtn);

  panel.append(head, body, foot);

  // ---- behaviour ----
  function showError(text) {
    const s = text === null || text === undefined ? '' : String(text);
    errLine.textContent = s;
    errLine.hidden = s === '';
  }
  const clearError = () => showError('');

  function refresh() {
    const i = run.current;
    chipEls.forEach((chip, n) => {
      chip.classList.toggle('is-active', n === i);
      chip.classList.toggle('is-done', run.visited.has(n) && n !== i);
      chip.disabled = run.busy || n > run.highest;
      if (n === i) chip.setAttribute('aria-current', 'step');
      else chip.removeAttribute('aria-current');
    });
    railFill.style.width = `${((i + 1) / count) * 100}%`;
    progress.textContent = t('shell.wizard.progress', 'Шаг {n} из {count}', { n: i + 1, count });
    nextLabel.textContent = String(i === count - 1 ? o.finishLabel : o.nextLabel);
    skipBtn.hidden = !steps[i]?.optional;
    const blocked = run.busy || run.closed;
    cancelBtn.disabled = blocked;
    skipBtn.disabled = blocked;
    nextBtn.disabled = blocked;
    closeBtn.disabled = blocked;
    backBtn.disabled = blocked || i <= 0;
    spin.hidden = !run.busy;
  }

  function makeContext(i, section, content) {
    const ctx = {
      state,
      steps,
      step: steps[i],
      panel,
      body,
      el: section,
      content,
      q: (selector) => section.querySelector(selector),
      qa: (selector) => Array.from(section.querySelectorAll(selector)),
      goto: (index) => goto(index),
      next: () => next(),
      back: () => back(),
      close: (finished) => close(Boolean(finished)),
      setBusy: (flag) => {
        run.busy = Boolean(flag);
        refresh();
      },
      error: (text) => showError(text),
      clearError,
      refresh: () => refresh(),
      toast: showToast,
    };
    return ctx;
  }

  function build(i) {
    if (run.built.has(i)) return run.built.get(i);
    const step = steps[i] ?? {};
    const section = el('section', 'wz-step');
    section.setAttribute('data-step', String(step.key ?? i));
    section.hidden = true;
    if (step.title) section.append(el('div', 'wz-step-title', step.title));
    if (step.hint) section.append(el('div', 'wz-step-hint', step.hint));
    const content = el('div', 'wz-step-content');
    section.append(content);
    body.append(section);
    const ctx = makeContext(i, section, content);
    const entry = { section, content, ctx };
    run.built.set(i, entry);
    if (typeof step.render === 'function') {
      const out = step.render(ctx);
      // Steps hand back either markup they built with escaped values, or a node.
      if (out instanceof Node) content.append(out);
      else if (out !== null && out !== undefined) content.innerHTML = String(out);
    }
    return entry;
  }

  function focusFirst(section) {
    setTimeout(() => {
      if (run.closed || section.hidden) return;
      const input = Array.from(section.querySelectorAll('input')).find(
        (x) => x.type !== 'hidden' && !x.disabled && !x.hidden,
      );
      const target = input ?? section.querySelector('select:not([disabled]), textarea:not([disabled])');
      target?.focus();
    }, 30);
  }

  function goto(index) {
    const i = Number(index);
    if (run.closed || !Number.isInteger(i) || i < 0 || i >= count) return;
    run.current = i;
    run.visited.add(i);
    if (i > run.highest) run.highest = i;
    const entry = build(i);
    for (const [n, other] of run.built) other.section.hidden = n !== i;
    body.scrollTop = 0;
    const first = !run.entered.has(i);
    run.entered.add(i);
    const step = steps[i];
    if (typeof step?.onEnter === 'function') {
      try {
        const r = step.onEnter(entry.ctx, { first });
        if (r && typeof r.then === 'function') r.then(null, (err) => showToast(messageOf(err), 'error'));
      } catch (err) {
        showToast(messageOf(err), 'error');
      }
    }
    refresh();
    focusFirst(entry.section);
  }

  async function validate(i) {
    const step = steps[i];
    if (typeof step?.validate !== 'function') return '';
    const { ctx } = build(i);
    try {
      const out = await step.validate(ctx);
      return out ? String(out) : '';
    } catch (err) {
      return messageOf(err);
    }
  }

  async function finish() {
    if (run.busy || run.closed) return;
    for (let i = 0; i < count; i += 1) {
      const problem = await validate(i);
      if (problem) {
        if (i !== run.current) goto(i);
        showError(problem);
        return;
      }
    }
    if (typeof o.onFinish === 'function') {
      run.busy = true;
      refresh();
      try {
        await o.onFinish(run.built.get(run.current).ctx);
      } catch (err) {
        run.busy = false;
        refresh();
        showError(messageOf(err));
        return;
      }
      run.busy = false;
    }
    close(true);
  }

  async function next() {
    if (run.busy || run.closed) return;
    clearError();
    const problem = await validate(run.current);
    if (problem) {
      showError(problem);
      return;
    }
    if (run.current === count - 1) await finish();
    else goto(run.current + 1);
  }

  function back() {
    if (run.busy || run.closed) return;
    clearError();
    if (run.current > 0) goto(run.current - 1);
  }

  async function skip() {
    if (run.busy || run.closed) return;
    clearError();
    if (run.current === count - 1) await finish();
    else goto(run.current + 1);
  }

  async function cancel() {
    if (run.busy || run.closed) return;
    const ctx = run.built.get(run.current)?.ctx;
    if (typeof o.onBeforeCancel === 'function') {
      let answer = true;
      try {
        answer = await o.onBeforeCancel(ctx);
      } catch {
        answer = true;
      }
      if (answer === false) return;
    }
    try {
      await o.onCancel?.(ctx);
    } catch {
      // A failing cancel callback must not keep the dialog open.
    }
    close(false);
  }

  function close(finished) {
    if (run.closed) return;
    run.closed = true;
    document.removeEventListener('keydown', onKey, true);
    const ctx = run.built.get(run.current)?.ctx;
    try {
      steps[run.current]?.onClose?.(ctx);
    } catch {
      // Closing goes on whatever a step's clean-up does.
    }
    overlay.remove();
    try {
      o.onClose?.(ctx);
    } catch {
      // Same for the caller's clean-up.
    }
    resolveResult(finished);
  }

  function onKey(event) {
    if (run.closed) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      cancel().catch((err) => showError(messageOf(err)));
      return;
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      const src = event.target instanceof Element ? event.target : null;
      if (src && (src.closest('textarea, button, a') || src.isContentEditable)) return;
      event.preventDefault();
      next().catch((err) => showError(messageOf(err)));
    }
  }

  const guard = (fn) => () => { fn().catch((err) => showError(messageOf(err))); };
  cancelBtn.addEventListener('click', guard(cancel));
  closeBtn.addEventListener('click', guard(cancel));
  backBtn.addEventListener('click', back);
  skipBtn.addEventListener('click', guard(skip));
  nextBtn.addEventListener('click', guard(next));

  document.addEventListener('keydown', onKey, true);
  document.body.append(overlay);
  const start = Math.min(count - 1, Math.max(0, Math.trunc(Number(o.startIndex)) || 0));
  goto(start);
  return result;
}
