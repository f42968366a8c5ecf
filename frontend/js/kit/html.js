// Markup from tagged templates. html`…` escapes every interpolated value for the place it
// lands in (text or attribute value) and gives back an Html value; only Html values (nested
// templates, raw() for the kit's own drawings, attrs()) pass through as markup. The page's
// policy runs no inline handlers, so a template refuses them and events are bound after
// mounting through data-act and one delegated listener (onAction).

class Html {
  constructor(text) {
    this.text = text;
    Object.freeze(this);
  }

  toString() {
    return this.text;
  }
}

export const isHtml = (value) => value instanceof Html;

/** Trusted markup, for the kit's icons and builders that escape on their own; never for data. */
export function raw(text) {
  return new Html(text === undefined || text === null ? '' : String(text));
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escape = (text) => String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);

// Where each hole of one template sits, worked out once per call site from the static parts.
const TEXT = 'text';
const ATTR = 'attr'; // inside a quoted value
const BARE_ATTR = 'bare'; // right after `name=`: the value gets its own quotes
const TAG = 'tag'; // between attributes: attrs() only

// Their content is not parsed as markup, so no escaping makes a value safe there.
const RAW_TEXT_TAGS = new Set(['script', 'style']);
const URL_ATTRS = new Set(['href', 'src', 'action', 'formaction', 'xlink:href', 'poster', 'srcset']);
const isHandlerName = (name) => /^on/i.test(name);

function templateError(strings, message) {
  return new Error(`html: ${message} in \`${strings.join('${…}')}\``);
}

function scan(strings) {
  const holes = [];
  let state = 'text';
  let tagName = '';
  let attrName = '';
  let rawTag = '';
  const endAttrName = () => {
    if (isHandlerName(attrName)) throw templateError(strings, `inline handler ${attrName}; bind events with data-act`);
  };
  for (let part = 0; part < strings.length; part += 1) {
    const s = strings[part];
    for (let i = 0; i < s.length; i += 1) {
      const c = s[i];
      switch (state) {
        case 'text':
          if (c === '<') {
            if (s.startsWith('!--', i + 1)) {
              state = 'comment';
              i += 3;
            } else if (i + 1 === s.length || /[a-zA-Z/!]/.test(s[i + 1])) {
              state = 'tagname';
              tagName = '';
            }
          }
          break;
        case 'rawtext':
          if (c === '<' && s.slice(i + 2, i + 2 + rawTag.length).toLowerCase() === rawTag && s[i + 1] === '/') {
            state = 'tagname';
            tagName = '';
          }
          break;
        case 'comment':
          if (s.startsWith('-->', i)) {
            state = 'text';
            i += 2;
          }
          break;
        case 'tagname':
          if (c === '>') state = enterText(tagName);
          else if (/\s/.test(c)) state = 'tag';
          else tagName += c;
          break;
        case 'tag':
          if (c === '>') state = enterText(tagName);
          else if (!/[\s/]/.test(c)) {
            state = 'attrname';
            attrName = c;
          }
          break;
        case 'attrname':
          if (c === '=') {
            endAttrName();
            state = 'beforevalue';
          } else if (c === '>') {
            endAttrName();
            state = enterText(tagName);
          } else if (/[\s/]/.test(c)) {
            endAttrName();
            state = 'afterattr';
          } else attrName += c;
          break;
        case 'afterattr':
          if (c === '=') state = 'beforevalue';
          else if (c === '>') state = enterText(tagName);
          else if (!/[\s/]/.test(c)) {
            state = 'attrname';
            attrName = c;
          }
          break;
        case 'beforevalue':
          if (c === '"') state = 'dq';
          else if (c === "'") state = 'sq';
          else if (c === '>') state = enterText(tagName);
          else if (!/\s/.test(c)) state = 'unquoted';
          break;
        case 'dq':
          if (c === '"') state = 'tag';
          break;
        case 'sq':
          if (c === "'") state = 'tag';
          break;
        case 'unquoted':
          if (/\s/.test(c)) state = 'tag';
          else if (c === '>') state = enterText(tagName);
          break;
        default:
      }
    }
    if (part === strings.length - 1) break;
    switch (state) {
      case 'text':
        holes.push({ kind: TEXT });
        break;
      case 'dq':
      case 'sq':
        holes.push({ kind: ATTR, name: attrName.toLowerCase() });
        break;
      case 'beforevalue':
        // The value the hole supplies is the whole attribute value.
        if (/^[^\s/>]/.test(strings[part + 1])) throw templateError(strings, `an unquoted value of ${attrName} in parts`);
        holes.push({ kind: BARE_ATTR, name: attrName.toLowerCase() });
        state = 'tag';
        break;
      case 'tagname':
        // `<td${attrs(…)}>`: the name is written, the value brings attributes.
        if (tagName === '' || tagName === '/') throw templateError(strings, 'a value inside a tagname');
        holes.push({ kind: TAG });
        state = 'tag';
        break;
      case 'tag':
      case 'afterattr':
        holes.push({ kind: TAG });
        break;
      default:
        throw templateError(strings, `a value inside ${state === 'rawtext' ? `<${rawTag}>` : `a ${state}`}`);
    }
  }
  return holes;

  function enterText(name) {
    const lower = name.toLowerCase();
    if (RAW_TEXT_TAGS.has(lower)) {
      rawTag = lower;
      return 'rawtext';
    }
    return 'text';
  }
}

const sites = new WeakMap();

function holesOf(strings) {
  let holes = sites.get(strings);
  if (!holes) {
    holes = scan(strings);
    sites.set(strings, holes);
  }
  return holes;
}

function refuseFunction(value) {
  if (typeof value === 'function') throw new TypeError('html: a function cannot be interpolated; bind events with data-act');
}

function textValue(value) {
  if (value === undefined || value === null || value === false || value === true) return '';
  if (value instanceof Html) return value.text;
  if (Array.isArray(value)) return value.map(textValue).join('');
  refuseFunction(value);
  return escape(value);
}

// A value true or false is a word ("true" for aria-selected); in a list of tokens (a class
// list) false, null and empty entries are left out, so `[base, on && 'extra']` reads right.
function attrText(value) {
  if (value === undefined || value === null) return '';
  if (Array.isArray(value)) {
    return value.filter((v) => v !== false).map(attrText).filter((v) => v !== '').join(' ');
  }
  refuseFunction(value);
  return String(value instanceof Html ? value.text : value);
}

// Script URLs would not run under the page's policy either; they are still not written.
function attrValue(name, value) {
  const text = attrText(value);
  if (URL_ATTRS.has(name) && /^\s*(javascript|vbscript):/i.test(text)) return 'about:invalid';
  return escape(text);
}

export function html(strings, ...values) {
  const holes = holesOf(strings);
  let out = strings[0];
  for (let i = 0; i < values.length; i += 1) {
    const hole = holes[i];
    const value = values[i];
    if (hole.kind === TEXT) out += textValue(value);
    else if (hole.kind === ATTR) out += attrValue(hole.name, value);
    else if (hole.kind === BARE_ATTR) out += `"${attrValue(hole.name, value)}"`;
    else if (value instanceof Html) out += value.text;
    else if (value !== undefined && value !== null && value !== false && value !== '') {
      throw templateError(strings, 'a plain value between attributes; use attrs()');
    }
    out += strings[i + 1];
  }
  return new Html(out);
}

const ATTR_NAME_RE = /^[a-zA-Z_:][a-zA-Z0-9_:.-]*$/;

/** Attributes from an object: true writes the bare name, false, null and undefined leave it out. */
export function attrs(map) {
  let out = '';
  for (const [name, value] of Object.entries(map ?? {})) {
    if (!ATTR_NAME_RE.test(name)) throw new Error(`html: bad attribute name ${JSON.stringify(name)}`);
    if (isHandlerName(name)) throw new Error(`html: inline handler ${name}; bind events with data-act`);
    if (value === undefined || value === null || value === false) continue;
    out += value === true ? ` ${name}` : ` ${name}="${attrValue(name.toLowerCase(), value)}"`;
  }
  return new Html(out);
}

function requireHtml(content) {
  if (!(content instanceof Html)) throw new TypeError('html: only html`…` values are mounted');
  return content.text;
}

/** The nodes of a template, parsed inertly (nothing runs, nothing loads until attached). */
export function fragment(content) {
  const text = requireHtml(content);
  const template = globalThis.document.createElement('template');
  template.innerHTML = text;
  return template.content;
}

/** Replaces the children of target with the template; returns target. */
export function mount(target, content) {
  target.replaceChildren(fragment(content));
  return target;
}

/** Adds the template's nodes after the children target already has. */
export function append(target, content) {
  target.append(fragment(content));
  return target;
}

/** The elements under root marked data-ref="name", by name. */
export function refs(root) {
  const found = {};
  for (const el of root.querySelectorAll('[data-ref]')) found[el.dataset.ref] = el;
  return found;
}

/**
 * One delegated listener on root: a click on (or in) an element with data-act="name" calls
 * handlers[name](element, event). Disabled controls are skipped. Returns the unbinding function.
 */
export function onAction(root, handlers, type = 'click') {
  const listener = (event) => {
    const el = typeof event.target?.closest === 'function' ? event.target.closest('[data-act]') : null;
    if (!el || !root.contains(el) || el.disabled) return;
    const handler = handlers[el.dataset.act];
    if (typeof handler === 'function' && Object.prototype.hasOwnProperty.call(handlers, el.dataset.act)) {
      handler(el, event);
    }
  };
  root.addEventListener(type, listener);
  return () => root.removeEventListener(type, listener);
}

/**
 * A value that reads left to right whatever the page's direction: a phone, a code, an
 * address, a Latin name. In a right-to-left page it keeps its order and does not pull the
 * words around it into its own.
 */
export function ltr(value) {
  if (value === undefined || value === null || value === '') return '';
  return html`<bdi dir="ltr">${value}</bdi>`;
}
