// Rising particles for the splash stage. Built once in a detached fragment
// and inserted in one step; skipped entirely when motion is unwelcome.
(() => {
  const reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  const host = document.getElementById('particles');
  if (reduced || !host) return;

  const COUNT = 26;
  const between = (lo, hi) => lo + Math.random() * (hi - lo);
  const fragment = document.createDocumentFragment();

  for (let i = 0; i < COUNT; i += 1) {
    const p = document.createElement('span');
    const size = between(2, 4.4);
    p.className = 'particle';
    p.style.left = `${between(0, 100)}%`;
    p.style.top = `${between(55, 100)}%`;
    p.style.width = `${size}px`;
    p.style.height = `${size}px`;
    p.style.animationDuration = `${between(6.4, 13.2)}s`;
    p.style.animationDelay = `${between(1.4, 5.8)}s`;
    if (Math.random() > 0.6) p.classList.add('particle--green');
    fragment.appendChild(p);
  }
  host.appendChild(fragment);
})();
