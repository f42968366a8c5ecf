// Fits a printed form to its pages before the browser prints it. The form is .sheet[data-fit]:
//   data-fit="page": one page when it can be. The parts marked data-fit-shrink (the terms of
//     sale) shrink first, down to 7 pt, then the whole sheet is scaled by its measured height
//     while its lines' text stays at 7 pt or more. Where that is not enough the form flows as
//     below, at its own size.
//   data-fit="flow": as many pages as its lines need, the table's head on each page and the
//     block after the table (totals, signatures) on the page of the last lines.
// The page's printable height is data-page-mm, else 190 mm for a landscape body and 277 mm for
// a portrait one. The screen layout has the printed width (common.css), so what is measured
// here is what prints.
(function () {
  'use strict';
  var MM = 96 / 25.4, PT = 96 / 72, READABLE_PT = 7;
  var sheet = document.querySelector('.sheet[data-fit]');
  if (!sheet) return;
  var body = document.body;
  var pageMm = parseFloat(sheet.getAttribute('data-page-mm')) ||
      (body.classList.contains('landscape') ? 190 : 277);
  // Printing rounds line heights a little differently from the screen: a share of the page is
  // kept free.
  var limit = pageMm * MM * 0.97 - 4;
  // The table of lines: the one marked data-fit-rows, else the first items, grid or list table.
  var table = sheet.querySelector(':scope > table[data-fit-rows]') ||
      sheet.querySelector(':scope > table.items, :scope > table.grid, :scope > table.list-table');

  // The body is never scaled itself, so its box measures the scaled sheet in page pixels.
  function height() { return body.getBoundingClientRect().height; }
  function pt(el) { return parseFloat(getComputedStyle(el).fontSize) / PT; }

  function fitToPage() {
    if (height() <= limit) return true;
    var shrink = Array.prototype.slice.call(sheet.querySelectorAll('[data-fit-shrink]'));
    shrink.forEach(function (el) {
      var size = pt(el);
      var line = parseFloat(getComputedStyle(el).lineHeight) / (size * PT) || 1.15;
      for (var i = 0; i < 120 && height() > limit; i++) {
        if (size > READABLE_PT) { size = Math.max(READABLE_PT, size - 0.25); el.style.fontSize = size + 'pt'; }
        else if (line > 1.0) { line = Math.max(1.0, line - 0.02); el.style.lineHeight = line.toFixed(2); }
        else break;
      }
    });
    var cell = table && table.querySelector('tbody td');
    var linePt = cell ? pt(cell) : pt(sheet);
    var zoom = 1;
    for (var i = 0; i < 60; i++) {
      var h = height();
      if (h <= limit) return true;
      var next = zoom * (limit / h) * 0.98;
      if (next * linePt < READABLE_PT) break;
      if (!(next <= zoom - 0.005)) break;
      zoom = next;
      sheet.style.zoom = zoom;
    }
    if (height() <= limit) return true;
    // Too small to read: back to full size, to flow over pages.
    sheet.style.zoom = '';
    shrink.forEach(function (el) { el.style.fontSize = ''; el.style.lineHeight = ''; });
    return false;
  }

  function flow() {
    if (!table || height() <= limit) return;
    var rows = [];
    Array.prototype.forEach.call(table.tBodies, function (tb) {
      Array.prototype.forEach.call(tb.rows, function (r) { rows.push(r); });
    });
    if (!rows.length) return;
    var top = sheet.getBoundingClientRect().top;
    var box = table.getBoundingClientRect();
    var style = getComputedStyle(table);
    var marginTop = parseFloat(style.marginTop) || 0;
    var head = table.tHead ? table.tHead.getBoundingClientRect().height : 0;
    var tail = sheet.getBoundingClientRect().bottom - box.bottom;
    var tops = rows.map(function (r) { return r.getBoundingClientRect().top; });
    var sizes = rows.map(function (r, i) {
      return i + 1 < rows.length ? tops[i + 1] - tops[i] : r.getBoundingClientRect().bottom - tops[i];
    });
    // A page after the first starts with the table's margin and head (and its top border).
    var start = marginTop + head + 1;
    var pages = [[]];
    var used = tops[0] - top;
    sizes.forEach(function (h, i) {
      var page = pages[pages.length - 1];
      if (page.length && used + h > limit) { pages.push([]); used = start; page = pages[pages.length - 1]; }
      page.push(i);
      used += h;
    });
    if (used + tail > limit) {
      // The closing block goes to a page of its own with the last lines: two of them where
      // they fit with it, else one, and the table's own closing rows (tr.total) after them.
      var totals = 0;
      while (totals < rows.length && rows[rows.length - 1 - totals].classList.contains('total')) totals++;
      var sum = function (n) {
        return sizes.slice(rows.length - n).reduce(function (s, h) { return s + h; }, 0);
      };
      var move = Math.min(rows.length, totals + 2);
      while (move > totals + 1 && start + sum(move) + tail > limit) move--;
      if (move > totals && start + sum(move) + tail <= limit) {
        var moved = [];
        for (var left = move; left > 0; left--) {
          var page = pages[pages.length - 1];
          moved.unshift(page.pop());
          if (!page.length && pages.length > 1) pages.pop();
        }
        pages.push(moved);
      }
    }
    if (pages.length < 2) return;
    var anchor = table;
    for (var p = 1; p < pages.length; p++) {
      var brk = document.createElement('div');
      brk.className = 'fit-break';
      var t = table.cloneNode(false);
      if (table.tHead) t.appendChild(table.tHead.cloneNode(true));
      var tb = document.createElement('tbody');
      pages[p].forEach(function (i) { tb.appendChild(rows[i]); });
      t.appendChild(tb);
      anchor.after(brk, t);
      anchor = t;
    }
    if (!pages[0].length) table.remove();
    // The last page's lines and whatever follows them stay in one piece.
    var rest = [anchor];
    for (var n = anchor.nextSibling; n; n = n.nextSibling) if (n.nodeName !== 'SCRIPT') rest.push(n);
    var keep = document.createElement('div');
    keep.className = 'fit-tail';
    anchor.before(keep);
    rest.forEach(function (el) { keep.appendChild(el); });
  }

  if (sheet.getAttribute('data-fit') === 'flow' || !fitToPage()) flow();
})();
