// openWizard: a multi-step form in a dialog of its own, chips and a rail in the head, one
// lazily built section per step, and a footer that validates on the way forward. The frame
// is built by one function and run by one class, one method per move. Independent of the
// kit's single modal, which it leaves open.
import { t } from './i18n.js';
import { checkField, errorText, fieldProblem, onAction, showToast } from './kit.js';

const messageOf = errorText;

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function button(className, text, act) {
  const b = el('button', className, text);
  b.type = 'button';
  b.dataset.act = act;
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
  return new Promise((resolve) => {
    const run = new WizardRun(o, steps, resolve);
    const start = Math.min(steps.length - 1, Math.max(0, Math.trunc(Number(o.startIndex)) || 0));
    run.open(start);
  });
}

/** The dialog's elements: the head with its chips and rail, the body, the footer's buttons. */
function buildFrame(o, steps) {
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
  const closeBtn = button('wz-close', '×', 'close');
  closeBtn.title = String(o.cancelLabel);
  closeBtn.setAttribute('aria-label', String(o.cancelLabel));
  titleRow.append(titleBox, closeBtn);
  const chips = el('div', 'wz-chips');
  const chipEls = steps.map((step, i) => {
    const chip = button('wz-chip', undefined, 'step');
    chip.dataset.step = String(i);
    chip.append(
      el('span', 'wz-chip-n', i + 1),
      el('span', 'wz-chip-label', step?.label || step?.title || t('shell.wizard.step', 'Шаг {n}', { n: i + 1 })),
    );
    chips.append(chip);
    return chip;
  });
  const rail = el('div', 'wz-rail');
  const railFill = el('div', 'wz-rail-fill');
  rail.append(railFill);
  head.append(kicker, titleRow, chips, rail);

  const body = el('div', 'wz-body');
  const foot = el('div', 'wz-foot');
  const cancelBtn = button('btn ghost', o.cancelLabel, 'close');
  const backBtn = button('btn ghost', o.backLabel, 'back');
  const errLine = el('div', 'wz-err');
  errLine.hidden = true;
  errLine.setAttribute('role', 'alert');
  const progress = el('div', 'wz-progress');
  const skipBtn = button('btn ghost', o.skipLabel, 'skip');
  const nextBtn = button('btn primary', undefined, 'next');
  const spin = el('span', 'wz-spin');
  spin.hidden = true;
  spin.setAttribute('aria-hidden', 'true');
  const nextLabel = el('span', 'wz-next-label');
  nextBtn.append(spin, nextLabel);
  foot.append(cancelBtn, backBtn, errLine, el('div', 'wz-spacer'), progress, skipBtn, nextBtn);
  panel.append(head, body, foot);
  return {
    overlay, panel, head, body, foot, closeBtn, chipEls, railFill, cancelBtn, backBtn, errLine, progress, skipBtn, nextBtn, spin,
    nextLabel,
  };
}

class WizardRun {
  constructor(o, steps, resolve) {
    this.o = o;
    this.steps = steps;
    this.count = steps.length;
    this.state = o.state && typeof o.state === 'object' ? o.state : {};
    this.resolve = resolve;
    this.current = -1;
    this.highest = 0;
    this.entered = new Set();
    this.visited = new Set();
    this.busy = false;
    this.closed = false;
    this.built = new Map(); // index -> { section, content, ctx }
    this.ui = buildFrame(o, steps);
    this.onKey = (event) => this.key(event);
  }

  open(start) {
    const { ui } = this;
    const guard = (fn) => () => { fn().catch((err) => this.showError(messageOf(err))); };
    // The head and the footer only: a step's own buttons in the body stay its own.
    const close = guard(() => this.cancel());
    onAction(ui.head, {
      step: (chip) => {
        const i = Number(chip.dataset.step);
        if (this.busy || this.closed || i > this.highest) return;
        this.goto(i);
      },
      close,
    });
    onAction(ui.foot, {
      close,
      back: () => this.back(),
      skip: guard(() => this.skip()),
      next: guard(() => this.next()),
    });
    document.addEventListener('keydown', this.onKey, true);
    document.body.append(ui.overlay);
    this.goto(start);
  }

  showError(text) {
    const s = text === null || text === undefined ? '' : String(text);
    this.ui.errLine.textContent = s;
    this.ui.errLine.hidden = s === '';
  }

  clearError() {
    this.showError('');
  }

  refresh() {
    const { ui, steps, count } = this;
    const i = this.current;
    ui.chipEls.forEach((chip, n) => {
      chip.classList.toggle('is-active', n === i);
      chip.classList.toggle('is-done', this.visited.has(n) && n !== i);
      chip.disabled = this.busy || n > this.highest;
      if (n === i) chip.setAttribute('aria-current', 'step');
      else chip.removeAttribute('aria-current');
    });
    ui.railFill.style.width = `${((i + 1) / count) * 100}%`;
    ui.progress.textContent = t('shell.wizard.progress', 'Шаг {n} из {count}', { n: i + 1, count });
    ui.nextLabel.textContent = String(i === count - 1 ? this.o.finishLabel : this.o.nextLabel);
    ui.skipBtn.hidden = !steps[i]?.optional;
    const blocked = this.busy || this.closed;
    ui.cancelBtn.disabled = blocked;
    ui.skipBtn.disabled = blocked;
    ui.nextBtn.disabled = blocked;
    ui.closeBtn.disabled = blocked;
    ui.backBtn.disabled = blocked || i <= 0;
    ui.spin.hidden = !this.busy;
  }

  // What a step's callbacks receive.
  context(i, section, content) {
    return {
      state: this.state,
      steps: this.steps,
      step: this.steps[i],
      panel: this.ui.panel,
      body: this.ui.body,
      el: section,
      content,
      q: (selector) => section.querySelector(selector),
      qa: (selector) => Array.from(section.querySelectorAll(selector)),
      goto: (index) => this.goto(index),
      next: () => this.next(),
      back: () => this.back(),
      close: (finished) => this.close(Boolean(finished)),
      setBusy: (flag) => {
        this.busy = Boolean(flag);
        this.refresh();
      },
      error: (text) => this.showError(text),
      clearError: () => this.clearError(),
      refresh: () => this.refresh(),
      toast: showToast,
    };
  }

  build(i) {
    if (this.built.has(i)) return this.built.get(i);
    const step = this.steps[i] ?? {};
    const section = el('section', 'wz-step');
    section.setAttribute('data-step', String(step.key ?? i));
    section.hidden = true;
    if (step.title) section.append(el('div', 'wz-step-title', step.title));
    if (step.hint) section.append(el('div', 'wz-step-hint', step.hint));
    const content = el('div', 'wz-step-content');
    section.append(content);
    this.ui.body.append(section);
    const entry = { section, content, ctx: this.context(i, section, content) };
    this.built.set(i, entry);
    if (typeof step.render === 'function') {
      const out = step.render(entry.ctx);
      // Steps hand back either markup they built with escaped values, or a node.
      if (out instanceof Node) content.append(out);
      else if (out !== null && out !== undefined) content.innerHTML = String(out);
    }
    return entry;
  }

  focusFirst(section) {
    setTimeout(() => {
      if (this.closed || section.hidden) return;
      const input = Array.from(section.querySelectorAll('input')).find(
        (x) => x.type !== 'hidden' && !x.disabled && !x.hidden,
      );
      const target = input ?? section.querySelector('select:not([disabled]), textarea:not([disabled])');
      target?.focus();
    }, 30);
  }

  goto(index) {
    const i = Number(index);
    if (this.closed || !Number.isInteger(i) || i < 0 || i >= this.count) return;
    this.current = i;
    this.visited.add(i);
    if (i > this.highest) this.highest = i;
    const entry = this.build(i);
    for (const [n, other] of this.built) other.section.hidden = n !== i;
    this.ui.body.scrollTop = 0;
    const first = !this.entered.has(i);
    this.entered.add(i);
    const step = this.steps[i];
    if (typeof step?.onEnter === 'function') {
      try {
        const r = step.onEnter(entry.ctx, { first });
        if (r && typeof r.then === 'function') r.then(null, (err) => showToast(messageOf(err), 'error'));
      } catch (err) {
        showToast(messageOf(err), 'error');
      }
    }
    this.refresh();
    this.focusFirst(entry.section);
  }

  async validate(i) {
    const step = this.steps[i];
    const { ctx, section } = this.build(i);
    // A number or day typed in a form the language does not read stops the step where it is.
    const wrong = [...section.querySelectorAll('[data-num], [data-date-text], [data-time-text]')].find((c) => !c.disabled && !checkField(c));
    if (wrong) return fieldProblem(wrong);
    if (typeof step?.validate !== 'function') return '';
    try {
      const out = await step.validate(ctx);
      return out ? String(out) : '';
    } catch (err) {
      return messageOf(err);
    }
  }

  async finish() {
    if (this.busy || this.closed) return;
    for (let i = 0; i < this.count; i += 1) {
      const problem = await this.validate(i);
      if (problem) {
        if (i !== this.current) this.goto(i);
        this.showError(problem);
        return;
      }
    }
    if (typeof this.o.onFinish === 'function') {
      this.busy = true;
      this.refresh();
      try {
        await this.o.onFinish(this.built.get(this.current).ctx);
      } catch (err) {
        this.busy = false;
        this.refresh();
        this.showError(messageOf(err));
        return;
      }
      this.busy = false;
    }
    this.close(true);
  }

  async next() {
    if (this.busy || this.closed) return;
    this.clearError();
    const problem = await this.validate(this.current);
    if (problem) {
      this.showError(problem);
      return;
    }
    if (this.current === this.count - 1) await this.finish();
    else this.goto(this.current + 1);
  }

  back() {
    if (this.busy || this.closed) return;
    this.clearError();
    if (this.current > 0) this.goto(this.current - 1);
  }

  async skip() {
    if (this.busy || this.closed) return;
    this.clearError();
    if (this.current === this.count - 1) await this.finish();
    else this.goto(this.current + 1);
  }

  async cancel() {
    if (this.busy || this.closed) return;
    const ctx = this.built.get(this.current)?.ctx;
    if (typeof this.o.onBeforeCancel === 'function') {
      let answer = true;
      try {
        answer = await this.o.onBeforeCancel(ctx);
      } catch {
        answer = true;
      }
      if (answer === false) return;
    }
    try {
      await this.o.onCancel?.(ctx);
    } catch {
      // A failing cancel callback must not keep the dialog open.
    }
    this.close(false);
  }

  close(finished) {
    if (this.closed) return;
    this.closed = true;
    document.removeEventListener('keydown', this.onKey, true);
    const ctx = this.built.get(this.current)?.ctx;
    try {
      this.steps[this.current]?.onClose?.(ctx);
    } catch {
      // Closing goes on whatever a step's clean-up does.
    }
    this.ui.overlay.remove();
    try {
      this.o.onClose?.(ctx);
    } catch {
      // Same for the caller's clean-up.
    }
    this.resolve(finished);
  }

  key(event) {
    if (this.closed) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      this.cancel().catch((err) => this.showError(messageOf(err)));
      return;
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      const src = event.target instanceof Element ? event.target : null;
      if (src && (src.closest('textarea, button, a') || src.isContentEditable)) return;
      event.preventDefault();
      this.next().catch((err) => this.showError(messageOf(err)));
    }
  }
}
