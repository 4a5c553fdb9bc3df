// The settings panel: the options the option table gives a field (font
// size, theme, renderer, cursor and the key strip).
// Choices are kept in the browser (localStorage) and applied at once; what
// the server sets with -t is shown but cannot be changed here.
import { listen, type Disposable } from './bind';
import { PANEL_FIELDS } from './options';

export type Settings = Record<string, string | number | boolean>;

const STORE = 'kobu-settings';

export const SETTING_KEYS = PANEL_FIELDS.map((f) => f[0]);

export function loadSettings(): Settings {
  try {
    const settings = JSON.parse(localStorage.getItem(STORE) || '{}');
    return settings instanceof Object ? settings : {};
  } catch {
    return {};
  }
}

export function saveSettings(settings: Settings): void {
  try {
    localStorage.setItem(STORE, JSON.stringify(settings));
  } catch {
    // storage refused (private mode, full): the choice holds until reload
  }
}

export interface SettingsHost {
  // the values in effect, and the keys the server fixed
  current(): Settings;
  locked: Set<string>;
  change(key: string, value: string | number | boolean): void;
  // the panel closed: the keyboard goes back to the terminal
  closed(): void;
}

// A gear in the terminal's corner opens a small form over the terminal;
// Escape, the gear or a click elsewhere closes it.
export class SettingsPanel {
  private form: HTMLFormElement | undefined;
  private outside: Disposable | undefined;
  private button = document.createElement('button');

  constructor(box: HTMLElement, private host: SettingsHost) {
    const { button } = this;
    button.type = 'button';
    button.className = 'kobu-gear';
    button.textContent = '\u2699';
    button.title = 'Settings (Ctrl+Shift+S)';
    button.setAttribute('aria-label', 'Settings');
    button.setAttribute('aria-expanded', 'false');
    // keep the terminal's focus until the panel takes it
    button.addEventListener('mousedown', (e) => e.preventDefault());
    button.addEventListener('click', () => this.toggle());
    box.append(button);
  }

  toggle(): void {
    if (this.form) this.close();
    else this.open();
  }

  private open(): void {
    const { host } = this;
    const values = host.current();
    const form = (this.form = document.createElement('form'));
    form.className = 'kobu-settings';
    form.setAttribute('aria-label', 'Settings');
    for (const [key, label, kind] of PANEL_FIELDS) {
      const row = document.createElement('label');
      let control: HTMLInputElement | HTMLSelectElement;
      if (Array.isArray(kind)) {
        control = document.createElement('select');
        for (const [value, text] of kind) control.add(new Option(text, value));
      } else {
        control = document.createElement('input');
        control.type = kind;
        if (kind === 'number') Object.assign(control, { min: 6, max: 40 });
      }
      const value = values[key];
      if (control instanceof HTMLInputElement && kind === 'checkbox') control.checked = !!value;
      else control.value = String(value);
      control.name = key;
      const locked = host.locked.has(key);
      row.append(locked ? `${label} (set by the server)` : label, control);
      if (locked) {
        control.disabled = true;
        row.className = 'locked';
      }
      // every step applies at once; a font size is taken once it is one
      control.addEventListener('input', () => {
        const v = control instanceof HTMLInputElement ? (kind === 'checkbox' ? control.checked : Number(control.value)) : control.value;
        if (typeof v !== 'number' || (v >= 6 && v <= 40)) host.change(key, v);
      });
      form.append(row);
    }
    form.addEventListener('submit', (e) => e.preventDefault());
    form.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') this.close();
    });
    this.button.after(form);
    this.button.setAttribute('aria-expanded', 'true');
    this.outside = listen(document, 'mousedown', (e: Event) => {
      if (!form.contains(e.target as Node) && e.target !== this.button) this.close();
    });
    (form.querySelector(':enabled') as HTMLElement | null)?.focus();
  }

  private close(): void {
    this.form?.remove();
    this.form = undefined;
    this.outside?.dispose();
    this.button.setAttribute('aria-expanded', 'false');
    this.host.closed();
  }
}
