// The kit's drawings: view and action icons, profile icons, empty-state pictures.
import { escapeHtml, own } from './text.js';

export const ICONS = Object.freeze({
  // views, named by their keys (sections.js)
  dashboard:
    '<rect x="3" y="3" width="7.5" height="9" rx="1.5"/><rect x="13.5" y="3" width="7.5" height="5" rx="1.5"/><rect x="13.5" y="11" width="7.5" height="10" rx="1.5"/><rect x="3" y="15" width="7.5" height="6" rx="1.5"/>',
  orders: '<path d="M6 2.5h12v19l-3-2-3 2-3-2-3 2z"/><path d="M9 8h6M9 12h6M9 16h3"/>',
  leads: '<circle cx="12" cy="12" r="9"/><circle cx="12" cy="12" r="5"/><circle cx="12" cy="12" r="1.2"/>',
  deals: '<path d="M3 4h18l-7 8.5V19l-4 2v-8.5z"/>',
  reports: '<path d="M4 20h16"/><path d="M7 16v-5M12 16V6M17 16v-8"/>',
  tasks: '<rect x="3.5" y="3.5" width="17" height="17" rx="3"/><path d="M8 12.5l3 3 5.5-6"/>',
  calendar: '<rect x="3" y="5" width="18" height="16" rx="2"/><path d="M3 10h18M8 3v4M16 3v4"/>',
  clients: '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5c1-4 4-6 7.5-6s6.5 2 7.5 6"/>',
  companies:
    '<path d="M4 21V5a1.5 1.5 0 0 1 1.5-1.5h8A1.5 1.5 0 0 1 15 5v16M15 9h3.5A1.5 1.5 0 0 1 20 10.5V21M2.5 21h19"/><path d="M8 8h3M8 12h3M8 16h3"/>',
  contacts:
    '<rect x="3" y="4.5" width="18" height="15" rx="2"/><circle cx="9" cy="11" r="2.3"/><path d="M5.8 16.5c.6-1.6 1.8-2.5 3.2-2.5s2.6.9 3.2 2.5M14.5 10h3.5M14.5 13.5h3.5"/>',
  products: '<path d="M12 2.8l8.5 4.6v9.2L12 21.2l-8.5-4.6V7.4z"/><path d="M3.5 7.4L12 12l8.5-4.6M12 12v9.2"/>',
  shops: '<path d="M12 21.5s-7-6.3-7-12a7 7 0 0 1 14 0c0 5.7-7 12-7 12z"/><circle cx="12" cy="9.5" r="2.5"/>',
  warehouse: '<path d="M2.5 9.5L12 4l9.5 5.5V21h-19z"/><path d="M7 21v-8h10v8M7 16.5h10"/>',
  sync: '<path d="M20 12a8 8 0 0 1-14.3 4.9M4 12a8 8 0 0 1 14.3-4.9"/><path d="M18.5 3v4.2h-4.2M5.5 21v-4.2h4.2"/>',
  collab: '<circle cx="9" cy="12" r="5.5"/><circle cx="15" cy="12" r="5.5"/>',
  users:
    '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20c.8-3.5 3.3-5.5 6.5-5.5s5.7 2 6.5 5.5"/><path d="M16 4.8a3.5 3.5 0 0 1 0 6.4M18 14.8c1.8.7 3 2.5 3.5 5.2"/>',
  import: '<path d="M12 3v11M7.5 9.5L12 14l4.5-4.5"/><path d="M3.5 14.5v4A2.5 2.5 0 0 0 6 21h12a2.5 2.5 0 0 0 2.5-2.5v-4"/>',
  email: '<rect x="2.5" y="5" width="19" height="14" rx="2"/><path d="M3 6.5l9 6.5 9-6.5"/>',
  customfields:
    '<path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1"/><circle cx="15" cy="6" r="2"/><circle cx="9" cy="12" r="2"/><circle cx="17" cy="18" r="2"/>',
  audit:
    '<path d="M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8z"/><path d="M14 3v5h5M8.5 12.5h7M8.5 16.5h5"/>',
  settings:
    '<circle cx="12" cy="12" r="3.2"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/>',
  // shell and actions
  search: '<circle cx="11" cy="11" r="6.5"/><path d="M20 20l-4.2-4.2"/>',
  bell: '<path d="M6 16v-5a6 6 0 0 1 12 0v5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>',
  refresh: '<path d="M20 12a8 8 0 1 1-2.34-5.66"/><path d="M20 4v5h-5"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4"/>',
  moon: '<path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z"/>',
  monitor: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>',
  panel: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  close: '<path d="M6 6l12 12M18 6L6 18"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  trash: '<path d="M4 7h16M9 7V4.5h6V7M6.5 7l1 13h9l1-13"/><path d="M10 11v5M14 11v5"/>',
  edit: '<path d="M4 20h4L19 9l-4-4L4 16z"/><path d="M13.5 6.5l4 4"/>',
  printer: '<path d="M7 9V3.5h10V9"/><rect x="3.5" y="9" width="17" height="8" rx="2"/><path d="M7 14h10v6.5H7z"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5c1-4 4-6 7.5-6s6.5 2 7.5 6"/>',
  logout: '<path d="M14 4h4.5A1.5 1.5 0 0 1 20 5.5v13a1.5 1.5 0 0 1-1.5 1.5H14"/><path d="M10 8l-4 4 4 4M6 12h10"/>',
  folder:
    '<path d="M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2.5h8.5A1.5 1.5 0 0 1 21 10v8.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/>',
  file: '<path d="M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8z"/><path d="M14 3v5h5"/>',
  arrow: '<path d="M5 12h14M13 6l6 6-6 6"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
  filter: '<path d="M3 4h18l-7 8.5V19l-4 2v-8.5z"/>',
  filter2: '<path d="M4 6h16M7 12h10M10 18h4"/>',
  lock: '<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5v-3a4 4 0 0 1 8 0v3"/>',
  box: '<path d="M12 2.8l8.5 4.6v9.2L12 21.2l-8.5-4.6V7.4z"/><path d="M3.5 7.4L12 12l8.5-4.6M12 12v9.2M7.8 5.1l8.5 4.6"/>',
  palette:
    '<path d="M12 3a9 9 0 1 0 0 18c1.2 0 2-.8 2-1.8 0-.5-.2-.9-.5-1.3-.3-.4-.5-.8-.5-1.3 0-1 .8-1.6 1.8-1.6H17a4 4 0 0 0 4-4C21 6.6 17 3 12 3z"/><circle cx="7.5" cy="11" r="1.2"/><circle cx="10.5" cy="7" r="1.2"/><circle cx="15" cy="7.5" r="1.2"/>',
  palette2:
    '<rect x="3" y="3" width="8" height="8" rx="2"/><rect x="13" y="3" width="8" height="8" rx="2"/><rect x="3" y="13" width="8" height="8" rx="2"/><circle cx="17" cy="17" r="4"/>',
  undo: '<path d="M9 14L4 9l5-5"/><path d="M4 9h10.5a5.5 5.5 0 0 1 0 11H11"/>',
  redo: '<path d="M15 14l5-5-5-5"/><path d="M20 9H9.5a5.5 5.5 0 0 0 0 11H13"/>',
  save: '<path d="M5 3.5h11L20.5 8v11a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 19V5A1.5 1.5 0 0 1 5 3.5z"/><path d="M7.5 3.5V9h8V3.5M7.5 20.5v-6h9v6"/>',
  export: '<path d="M12 15V3M7.5 7.5L12 3l4.5 4.5"/><path d="M3.5 14.5v4A2.5 2.5 0 0 0 6 21h12a2.5 2.5 0 0 0 2.5-2.5v-4"/>',
  importdown: '<path d="M12 3v11M7.5 9.5L12 14l4.5-4.5"/><path d="M3.5 14.5v4A2.5 2.5 0 0 0 6 21h12a2.5 2.5 0 0 0 2.5-2.5v-4"/>',
  share:
    '<circle cx="18" cy="5.5" r="2.5"/><circle cx="6" cy="12" r="2.5"/><circle cx="18" cy="18.5" r="2.5"/><path d="M8.2 10.8l7.6-4.1M8.2 13.2l7.6 4.1"/>',
  grid: '<rect x="3.5" y="3.5" width="7" height="7" rx="1.5"/><rect x="13.5" y="3.5" width="7" height="7" rx="1.5"/><rect x="3.5" y="13.5" width="7" height="7" rx="1.5"/><rect x="13.5" y="13.5" width="7" height="7" rx="1.5"/>',
  list: '<path d="M9 6h11M9 12h11M9 18h11"/><circle cx="4.5" cy="6" r="1"/><circle cx="4.5" cy="12" r="1"/><circle cx="4.5" cy="18" r="1"/>',
  zoomIn: '<circle cx="11" cy="11" r="6.5"/><path d="M20 20l-4.2-4.2M8.5 11h5M11 8.5v5"/>',
  zoomOut: '<circle cx="11" cy="11" r="6.5"/><path d="M20 20l-4.2-4.2M8.5 11h5"/>',
  help: '<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 0 1 4.9.7c0 1.8-2.4 2.2-2.4 3.8M12 17.2v.1"/>',
  star: '<path d="M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z"/>',
  more: '<circle cx="5.5" cy="12" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="18.5" cy="12" r="1.2"/>',
  moreV: '<circle cx="12" cy="5.5" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="12" cy="18.5" r="1.2"/>',
  home: '<path d="M3.5 11L12 4l8.5 7"/><path d="M6 9.5V20h4.5v-5.5h3V20H18V9.5"/>',
  history: '<path d="M3.5 12a8.5 8.5 0 1 0 2.5-6"/><path d="M3.5 4v4.5H8M12 7.5V12l3 2"/>',
  keyboard: '<rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M6 10h.01M9.5 10h.01M13 10h.01M16.5 10h.01M7.5 14h9"/>',
  fullscreen: '<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5"/>',
  command:
    '<path d="M9 9V6.5A2.5 2.5 0 1 0 6.5 9zM15 9h2.5A2.5 2.5 0 1 0 15 6.5zM15 15v2.5a2.5 2.5 0 1 0 2.5-2.5zM9 15H6.5A2.5 2.5 0 1 0 9 17.5zM9 9h6v6H9z"/>',
  shield: '<path d="M12 3l7.5 3v5.5c0 4.6-3.2 8.1-7.5 9.5-4.3-1.4-7.5-4.9-7.5-9.5V6z"/><path d="M9 12l2 2 4-4"/>',
  globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z"/>',
  cloud: '<path d="M7 19a4.5 4.5 0 0 1-.6-8.96A6 6 0 0 1 18 9.5a4.75 4.75 0 0 1-.5 9.5z"/>',
  chart: '<path d="M3.5 20.5h17"/><path d="M4.5 16l5-5 3.5 3.5 6.5-7"/><path d="M15 7.5h4.5V12"/>',
  tag: '<path d="M3.5 12.5v-8a1 1 0 0 1 1-1h8l8 8a1.5 1.5 0 0 1 0 2.1l-6.9 6.9a1.5 1.5 0 0 1-2.1 0z"/><circle cx="8" cy="8" r="1.5"/>',
  key: '<circle cx="8" cy="15" r="4.5"/><path d="M11.2 11.8L20 3M16.5 6.5l2.5 2.5M14 9l2 2"/>',
  fingerprint:
    '<path d="M6.5 18.5c.9-1.8 1.5-4 1.5-6.5a4 4 0 0 1 8 0c0 1.4-.1 2.7-.4 4"/><path d="M12 12c0 3.5-.8 6.5-2.5 9M4.5 14.5c.3-.8.5-1.6.5-2.5a7 7 0 0 1 12.8-3.9M15 20c.4-.8.8-1.7 1-2.6M19 12.5c0 1.6-.2 3.1-.6 4.5"/>',
  building:
    '<path d="M4 21V5a1.5 1.5 0 0 1 1.5-1.5h8A1.5 1.5 0 0 1 15 5v16M15 9h3.5A1.5 1.5 0 0 1 20 10.5V21M2.5 21h19"/><path d="M8 8h3M8 12h3M8 16h3"/>',
  megaphone:
    '<path d="M3.5 10v4a1 1 0 0 0 1 1H7l9 5V4L7 9H4.5a1 1 0 0 0-1 1z"/><path d="M7 15l1.5 5.5H11l-1-4.7M19 9.5a3.5 3.5 0 0 1 0 5"/>',
  ticket:
    '<path d="M3.5 7.5A1.5 1.5 0 0 1 5 6h14a1.5 1.5 0 0 1 1.5 1.5V10a2 2 0 0 0 0 4v2.5A1.5 1.5 0 0 1 19 18H5a1.5 1.5 0 0 1-1.5-1.5V14a2 2 0 0 0 0-4z"/><path d="M14.5 7v1.5M14.5 11.2v1.6M14.5 15.5V17"/>',
  compass: '<circle cx="12" cy="12" r="9"/><path d="M15.5 8.5l-2 5-5 2 2-5z"/>',
  // attachments
  image: '<rect x="3" y="4.5" width="18" height="15" rx="2"/><circle cx="8.5" cy="9.5" r="1.8"/><path d="M3.5 17l5-5 4 4 2.5-2.5 5.5 5.5"/>',
  fileText:
    '<path d="M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8z"/><path d="M14 3v5h5M8.5 11.5h7M8.5 14.5h7M8.5 17.5h4"/>',
  filePdf:
    '<path d="M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8z"/><path d="M14 3v5h5"/><rect x="7.5" y="12" width="9" height="5.5" rx="1"/>',
  fileSheet:
    '<path d="M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8z"/><path d="M14 3v5h5"/><rect x="8" y="11" width="8" height="7" rx=".5"/><path d="M8 14.5h8M12 11v7"/>',
  fileArchive:
    '<path d="M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8z"/><path d="M14 3v5h5M10 4v1.5M12 6v1.5M10 8v1.5M12 10v1.5"/><rect x="9.5" y="13" width="3" height="4.5" rx="1"/>',
  paperclip:
    '<path d="M20 11.5l-8.1 8.1a5 5 0 0 1-7.1-7.1l8.5-8.5a3.4 3.4 0 0 1 4.8 4.8l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.8-7.8"/>',
  // business kinds
  cart: '<circle cx="9" cy="20" r="1.3"/><circle cx="18" cy="20" r="1.3"/><path d="M2.5 3.5h3l2.4 11.5h11l2-8H6.6"/>',
  scissors: '<circle cx="6" cy="6.5" r="2.8"/><circle cx="6" cy="17.5" r="2.8"/><path d="M8.3 8.2L20 18M8.3 15.8L20 6"/>',
  sparkles:
    '<path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z"/><path d="M18.5 15.5l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z"/>',
  spark: '<path d="M12 2.5v5M12 16.5v5M2.5 12h5M16.5 12h5M5.3 5.3l3.5 3.5M15.2 15.2l3.5 3.5M5.3 18.7l3.5-3.5M15.2 8.8l3.5-3.5"/>',
  layers: '<path d="M12 3l9 4.5-9 4.5-9-4.5z"/><path d="M3 12l9 4.5 9-4.5M3 16.5L12 21l9-4.5"/>',
  wand: '<path d="M4 20L15.5 8.5M13.5 6.5l4 4"/><path d="M18 2.5v3M16.5 4h3M20.5 9v2M19.5 10h2M8.5 3v2M7.5 4h2"/>',
  bolt: '<path d="M13 2.5L4.5 13.5H11l-1 8 8.5-11H12z"/>',
  car: '<path d="M3.5 16.5v-4l2-5a1.5 1.5 0 0 1 1.4-1h10.2a1.5 1.5 0 0 1 1.4 1l2 5v4z"/><path d="M3.5 12.5h17"/><circle cx="7.5" cy="17" r="1.8"/><circle cx="16.5" cy="17" r="1.8"/>',
  wrench: '<path d="M14.5 3.5a5 5 0 0 0-4.7 6.7l-6.3 6.3a2.1 2.1 0 0 0 3 3l6.3-6.3a5 5 0 0 0 6.7-4.7l-2.9 2.9-2.8-.7-.7-2.8z"/>',
  droplet: '<path d="M12 3s6.5 7 6.5 11.5a6.5 6.5 0 0 1-13 0C5.5 10 12 3 12 3z"/>',
  flower:
    '<circle cx="12" cy="5.5" r="2.5"/><circle cx="15.8" cy="8.3" r="2.5"/><circle cx="14.4" cy="12.7" r="2.5"/><circle cx="9.6" cy="12.7" r="2.5"/><circle cx="8.2" cy="8.3" r="2.5"/><path d="M12 15v6.5M12 19c-1.5-1.8-3.5-2.3-5-2"/>',
  shirt: '<path d="M8.5 3.5L3 6.5l2 4 2.5-1v11h9v-11l2.5 1 2-4-5.5-3a3.5 3.5 0 0 1-7 0z"/>',
  sofa: '<path d="M5 11V8a2 2 0 0 1 2-2h10a2 2 0 0 1 2 2v3"/><path d="M3 13a2 2 0 0 1 4 0v1.5h10V13a2 2 0 0 1 4 0v5H3zM5 18v2M19 18v2"/>',
  leaf: '<path d="M5 19c0-9 5.5-14 15-14 0 9.5-5 15-13 15"/><path d="M5 19.5c3-4 6-6.5 10-8.5"/>',
  basket: '<path d="M3 10h18l-2 10H5z"/><path d="M7.5 10L11 4M16.5 10L13 4M9 14v3M12 14v3M15 14v3"/>',
  cpu: '<rect x="6" y="6" width="12" height="12" rx="2"/><rect x="9.5" y="9.5" width="5" height="5" rx="1"/><path d="M9 3v3M15 3v3M9 18v3M15 18v3M3 9h3M3 15h3M18 9h3M18 15h3"/>',
  camera:
    '<path d="M3.5 8.5A1.5 1.5 0 0 1 5 7h2.5L9 4.5h6L16.5 7H19a1.5 1.5 0 0 1 1.5 1.5v10A1.5 1.5 0 0 1 19 20H5a1.5 1.5 0 0 1-1.5-1.5z"/><circle cx="12" cy="13" r="3.8"/>',
  dumbbell: '<path d="M6.5 7v10M17.5 7v10M3.5 9.5v5M20.5 9.5v5M6.5 12h11"/>',
  brush: '<path d="M19.5 3.5l-9 9"/><path d="M9 12a3 3 0 0 0-3 3c0 2-1.5 3-2.5 3.5 4 1 8.5-.5 8.5-3.5a3 3 0 0 0-3-3z"/>',
  paw: '<circle cx="7" cy="10" r="1.8"/><circle cx="10.5" cy="6" r="1.8"/><circle cx="13.5" cy="6" r="1.8"/><circle cx="17" cy="10" r="1.8"/><path d="M12 11.5c-2.5 0-5 3.5-5 5.5 0 1.5 1.2 2.5 2.5 2.5 1 0 1.6-.5 2.5-.5s1.5.5 2.5.5c1.3 0 2.5-1 2.5-2.5 0-2-2.5-5.5-5-5.5z"/>',
  gem: '<path d="M6.5 4h11L21 9l-9 11.5L3 9z"/><path d="M3 9h18M9.5 4L8 9l4 11.5L16 9l-1.5-5"/>',
  crown: '<path d="M3.5 8l4 3.5L12 5l4.5 6.5 4-3.5L19 18.5H5z"/><path d="M5.5 20.5h13"/>',
  rocket:
    '<path d="M12 2.5c3.5 2 5.5 5.5 5.5 10l-2 3.5h-7l-2-3.5c0-4.5 2-8 5.5-10z"/><circle cx="12" cy="10" r="1.8"/><path d="M8.5 16L6 18.5V21l3.5-2M15.5 16l2.5 2.5V21l-3.5-2M10.5 19l1.5 2.5 1.5-2.5"/>',
});

export const PROFILE_ICONS = Object.freeze({
  shop: 'cart', atelier: 'scissors', home: 'sofa', furniture: 'sofa', woodworking: 'layers', clothes: 'shirt',
  electronics: 'cpu', flowers: 'flower', groceries: 'basket', barber: 'scissors', cosmetology: 'droplet',
  nails: 'brush', spa: 'leaf', tattoo: 'wand', station: 'bolt', autoservice: 'wrench', salon: 'sparkles',
  detailing: 'car', moto: 'rocket', tire: 'compass', cleaning: 'spark', fitness: 'dumbbell', photo: 'camera',
  repair: 'wrench', korfa: 'crown',
});

let gradientCounter = 0;

export function renderIcon(name, { size = 18, cls = 'ico', stroke = 1.5, flat = false } = {}) {
  if (!own(ICONS, name)) return '';
  const drawing = ICONS[name];
  const attrs =
    `viewBox="0 0 24 24" width="${escapeHtml(size)}" height="${escapeHtml(size)}" fill="none" ` +
    `stroke="currentColor" stroke-width="${escapeHtml(stroke)}" stroke-linecap="round" stroke-linejoin="round" ` +
    'aria-hidden="true" focusable="false"';
  if (flat) return `<svg class="${escapeHtml(cls)}" ${attrs}>${drawing}</svg>`;
  gradientCounter = (gradientCounter + 1) % 100000;
  const s = `ic${gradientCounter}s`;
  const f = `ic${gradientCounter}f`;
  return (
    `<svg class="${escapeHtml(cls)} ico--vol" ${attrs}><defs>` +
    `<linearGradient id="${s}" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="currentColor" stop-opacity="1"/>` +
    '<stop offset="1" stop-color="currentColor" stop-opacity="0.72"/></linearGradient>' +
    `<linearGradient id="${f}" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="currentColor" stop-opacity="0.16"/>` +
    '<stop offset="1" stop-color="currentColor" stop-opacity="0.03"/></linearGradient></defs>' +
    `<g fill="url(#${f})" stroke="none" opacity="0.9">${drawing}</g>` +
    `<g fill="none" stroke="url(#${s})">${drawing}</g></svg>`
  );
}

const EMPTY_DRAWINGS = {
  box: '<path d="M24 6l16 8.5v19L24 42 8 33.5v-19z"/><path d="M8 14.5L24 23l16-8.5M24 23v19M16 10.2l16 8.6"/>',
  search: '<circle cx="21" cy="21" r="12"/><path d="M30 30l10 10M15.5 17.5a7 7 0 0 1 6-4"/>',
  alert: '<path d="M24 6l19 33H5z"/><path d="M24 19v9M24 33.5v.5"/>',
  users:
    '<circle cx="18" cy="17" r="6.5"/><path d="M6 39c1.5-7 6-11 12-11s10.5 4 12 11M31 11a6.5 6.5 0 0 1 0 12.5M35 29c3.5 1.5 6 4.8 7 10"/>',
  cart: '<circle cx="19" cy="39" r="2.2"/><circle cx="35" cy="39" r="2.2"/><path d="M5 8h6l4.5 22h21l4-16H13"/>',
  goods:
    '<rect x="7" y="20" width="15" height="18" rx="2"/><rect x="26" y="12" width="15" height="26" rx="2"/><path d="M11 20v-6a3.5 3.5 0 0 1 7 0v6M30 12V9a3.5 3.5 0 0 1 7 0v3"/>',
  target: '<circle cx="24" cy="24" r="17"/><circle cx="24" cy="24" r="10"/><circle cx="24" cy="24" r="3"/>',
  check: '<circle cx="24" cy="24" r="17"/><path d="M16 24.5l5.5 5.5L33 18.5"/>',
  list: '<rect x="8" y="6" width="32" height="36" rx="3"/><path d="M16 16h16M16 24h16M16 32h10"/>',
  chart: '<path d="M6 41h36"/><path d="M12 34V24M21 34V14M30 34v-8M39 34V9"/>',
  warehouse: '<path d="M5 19L24 8l19 11v22H5z"/><path d="M13 41V25h22v16M13 31h22M13 36h22"/>',
  inbox: '<path d="M6 27l5.5-16h25L42 27v11a3 3 0 0 1-3 3H9a3 3 0 0 1-3-3z"/><path d="M6 27h10l2.5 5h11l2.5-5h10"/>',
};

export const EMPTY_STATE_ICONS = Object.freeze(
  Object.fromEntries(
    Object.entries(EMPTY_DRAWINGS).map(([name, drawing]) => [
      name,
      `<svg viewBox="0 0 48 48" width="48" height="48" fill="none" stroke="currentColor" stroke-width="${
        name === 'check' ? 1.8 : 1.6
      }" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${drawing}</svg>`,
    ]),
  ),
);
