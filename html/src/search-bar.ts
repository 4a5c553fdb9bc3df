// The search bar: what to look for, next and previous, match case, whole
// word and regular expression, and how many matches there are. Every match
// in the scrollback is highlighted, the current one more strongly; Enter
// goes to the next, Shift+Enter to the previous, Escape closes the bar and
// gives the keyboard back to the terminal.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { SearchAddon, type ISearchOptions } from '@xterm/addon-search';

export interface SearchBar extends IDisposable {
  readonly shown: boolean;
  show(): void;
  close(): void;
}

// The emulator takes decoration colours as #RRGGBB only.
const DECORATIONS: ISearchOptions['decorations'] = {
  matchBackground: '#7a6a00',
  matchOverviewRuler: '#c8a800',
  activeMatchBackground: '#d46a00',
  activeMatchColorOverviewRuler: '#ff8c1a',
};

function toggle(label: string, title: string): [HTMLLabelElement, HTMLInputElement] {
  const box = document.createElement('label');
  box.title = title;
  const input = document.createElement('input');
  input.type = 'checkbox';
  input.setAttribute('aria-label', title);
  box.append(input, label);
  return [box, input];
}

function button(text: string, label: string, action: () => void): HTMLButtonElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.title = label;
  b.setAttribute('aria-label', label);
  b.addEventListener('click', action);
  return b;
}

// toolbar: where the bar drops from; closed: the bar closed, and the
// keyboard goes back to the terminal. (Long, as it builds the bar's parts
// and wires each to the search in one place, in the order they show.)
export function searchBar(terminal: Terminal, toolbar: HTMLElement, closed: () => void): SearchBar {
  const addon = new SearchAddon();
  terminal.loadAddon(addon);
  const form = document.createElement('form');
  form.className = 'kobu-search';
  form.setAttribute('role', 'search');
  form.setAttribute('aria-label', 'Search the scrollback');
  const input = document.createElement('input');
  input.type = 'search';
  input.placeholder = 'Search';
  input.setAttribute('aria-label', 'Search for');
  const count = document.createElement('span');
  count.className = 'kobu-search-count';
  count.setAttribute('aria-live', 'polite');
  const [caseBox, caseSensitive] = toggle('Aa', 'Match case');
  const [wordBox, wholeWord] = toggle('W', 'Whole word');
  const [regexBox, regex] = toggle('.*', 'Regular expression');

  const options = (incremental = false): ISearchOptions => ({
    caseSensitive: caseSensitive.checked,
    wholeWord: wholeWord.checked,
    regex: regex.checked,
    incremental,
    decorations: DECORATIONS,
  });
  // an expression that does not compile finds nothing and says so
  const find = (forward: boolean, incremental = false) => {
    if (!input.value) {
      addon.clearDecorations();
      terminal.clearSelection();
      count.textContent = '';
      return;
    }
    try {
      if (forward) addon.findNext(input.value, options(incremental));
      else addon.findPrevious(input.value, options());
    } catch {
      addon.clearDecorations();
      count.textContent = 'not a valid expression';
    }
  };
  const results = addon.onDidChangeResults(({ resultIndex, resultCount }) => {
    if (!input.value) return;
    if (resultCount === 0) count.textContent = 'no matches';
    else if (resultIndex < 0) count.textContent = `${resultCount} matches`;
    else count.textContent = `${resultIndex + 1} of ${resultCount}`;
  });

  const bar = {
    shown: false,
    show(): void {
      if (!bar.shown) toolbar.append(form);
      bar.shown = true;
      input.focus();
      input.select();
      if (input.value) find(true, true);
    },
    close(): void {
      if (!bar.shown) return;
      bar.shown = false;
      addon.clearDecorations();
      form.remove();
      closed();
    },
    dispose(): void {
      results.dispose();
      form.remove();
      addon.dispose();
    },
  };

  input.addEventListener('input', () => find(true, true));
  for (const box of [caseSensitive, wholeWord, regex]) box.addEventListener('change', () => find(true, true));
  form.append(
    input,
    count,
    button('\u2191', 'Previous match (Shift+Enter)', () => find(false)),
    button('\u2193', 'Next match (Enter)', () => find(true)),
    caseBox,
    wordBox,
    regexBox,
    button('\u00d7', 'Close search (Escape)', bar.close),
  );
  form.addEventListener('submit', (e) => e.preventDefault());
  form.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      bar.close();
    } else if (e.key === 'Enter' && e.target === input) {
      e.preventDefault();
      find(!e.shiftKey);
    }
  });
  return bar;
}
