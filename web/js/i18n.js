// Page texts in the user's language. Keys are the English texts; an element marked
// data-translate="Key" shows the key's translation, and data-translate-placeholder, -title and
// -aria-label do the same for those attributes. A key without a translation shows as written.
// The texts of other languages live in i18n_<code>.js, loaded when a page is shown in that language.

export const LANGUAGES = [
  { code: 'en', name: 'English' },
  { code: 'de', name: 'Deutsch' },
];

// The texts of the languages loaded so far, by code.
export const DICTIONARY = {};
const LOADERS = { de: () => import('./i18n_de.js') };

let language = 'en';

// Loads a language's texts once; null for a language without texts of its own (English: the keys
// are its texts) or when they cannot be loaded.
export async function dictionary(code) {
  if (!DICTIONARY[code] && LOADERS[code]) {
    try {
      DICTIONARY[code] = (await LOADERS[code]()).DICTIONARY[code];
    } catch {
      return null;
    }
  }
  return DICTIONARY[code] ?? null;
}

// Shows the pages in a language, its texts loaded first; one that cannot be loaded leaves English.
export async function setLanguage(code) {
  language = code !== 'en' && (await dictionary(code)) ? code : 'en';
  document.documentElement.lang = language;
  return language;
}

export function currentLanguage() {
  return language;
}

export function translate(key) {
  if (language === 'en') return key;
  return DICTIONARY[language]?.[key] ?? key;
}

// The server's own words in the page's language: a text the dictionary knows; a text of a known
// form with values in it ("no config file found for interface {name}"), the values kept as they
// came; a wrapped error ("context: cause") with each part read so. Other texts are shown as they
// came.
export function translateServer(text) {
  const said = String(text ?? '');
  if (language === 'en' || said === '') return said;
  const words = DICTIONARY[language];
  if (Object.hasOwn(words, said)) return words[said];
  for (const [pattern, key] of forms()) {
    const m = pattern.exec(said);
    if (!m) continue;
    const values = new Map(key.match(/\{\w+\}/g).map((name, i) => [name, m[i + 1]]));
    return words[key].replace(/\{\w+\}/g, (name) => values.get(name) ?? name);
  }
  const colon = said.indexOf(': ');
  if (colon > 0) return `${translateServer(said.slice(0, colon))}: ${translateServer(said.slice(colon + 2))}`;
  return said;
}

// The dictionary's texts with {values} as patterns, for the current language. A text that starts
// with a value ("{used} of {total}") is a page's own and would match too much ("end of file").
let formsOf = null;
function forms() {
  if (formsOf?.language !== language) {
    const list = [];
    for (const key of Object.keys(DICTIONARY[language] || {})) {
      if (!/\{\w+\}/.test(key) || key.startsWith('{')) continue;
      const source = key.split(/\{\w+\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('(.+?)');
      list.push([new RegExp(`^${source}$`), key]);
    }
    formsOf = { language, list };
  }
  return formsOf.list;
}

const ATTRIBUTES = ['placeholder', 'title', 'aria-label'];

export function translateAll(root) {
  for (const node of root.querySelectorAll('[data-translate]')) {
    node.textContent = translate(node.getAttribute('data-translate'));
  }
  for (const attr of ATTRIBUTES) {
    for (const node of root.querySelectorAll(`[data-translate-${attr}]`)) {
      node.setAttribute(attr, translate(node.getAttribute(`data-translate-${attr}`)));
    }
  }
}

// Words of the server inside a card's fragment ("Disconnected", "Cellular"): a text that is a key
// of the dictionary is shown translated.
export function translateKnown(root) {
  if (language === 'en') return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const key = node.nodeValue.trim();
    const text = DICTIONARY[language][key];
    if (key && text) node.nodeValue = node.nodeValue.replace(key, text);
  }
}
