// The settings panel's form, one row per field: a choice or an input, the
// value in effect, and the fields the server fixed shown but disabled.
import { licensesAddress } from './address';
import type { Field } from './options';

// The page's settings by key, as the panel reads and changes them.
export type Settings = Record<string, string | number | boolean>;

// What the form needs of the page: kept here, with the form, so that the
// late-loaded form and the panel that loads it share it without a loop.
export interface SettingsHost {
  // the values in effect, and the keys the server fixed
  current(): Settings;
  locked: Set<string>;
  change(key: string, value: string | number | boolean): void;
  // the panel closed: the keyboard goes back to the terminal
  closed(): void;
}

export function settingsForm(fields: [name: string, ...field: Field][], host: SettingsHost, close: () => void): HTMLFormElement {
  const values = host.current();
  const form = document.createElement('form');
  form.className = 'kobu-settings';
  form.setAttribute('aria-label', 'Settings');
  for (const [key, label, kind] of fields) {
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
    // a value the server or a link gave that is not among the choices is shown as it is
    if (control instanceof HTMLSelectElement && ![...control.options].some((o) => o.value === String(value))) {
      control.add(new Option(String(value), String(value)));
    }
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
  // the licenses of kobu and of the code in this page, which go with it
  const licenses = document.createElement('a');
  licenses.href = licensesAddress(window.location);
  licenses.target = '_blank';
  licenses.rel = 'noopener';
  licenses.textContent = 'Licenses';
  form.append(licenses);
  form.addEventListener('submit', (e) => e.preventDefault());
  form.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') close();
  });
  return form;
}
