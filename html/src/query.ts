// Options in the page's address are typed by the option they override, so
// "?fontSize=20" is a number and "?disableLeaveAlert=1" a boolean; the
// option table says which names a link may set.
import { LINK_OPTIONS } from './options';

export type Options = Record<string, unknown>;

// Reads a value as the type of the option it overrides; undefined when it
// is not one (the message then says what was expected).
const READERS: Record<string, [string, (value: string) => unknown]> = {
  boolean: ['true, false, 1 or 0', (v) => (v === 'true' || v === '1' ? true : v === 'false' || v === '0' ? false : undefined)],
  number: ['a number', (v) => {
    const n = Number.parseInt(v, 10);
    return Number.isNaN(n) ? undefined : n;
  }],
  object: ['a JSON object', (v) => {
    try {
      const o = JSON.parse(v);
      return o instanceof Object && !Array.isArray(o) ? o : undefined;
    } catch {
      return undefined;
    }
  }],
};

// Parses the query: options outside the allowed set are left out, and each
// value takes the type of the default client option of its name, else of
// the emulator option of its name, else stays a string. A value that does
// not fit its type is left out on its own, with a warning; the rest apply.
export function parseQueryOptions(
  query: string,
  clientOptions: Options,
  termOptions: Options,
  warn: (message: string) => void = console.warn,
): Options {
  const options: Options = {};
  new URLSearchParams(query).forEach((value, name) => {
    // "arg" is the server's (command arguments), not the page's
    if (name === 'arg') return;
    if (!LINK_OPTIONS.has(name)) {
      warn(`[kobu] option ${name} cannot be set from the address; ignored`);
      return;
    }
    let current = clientOptions[name];
    if (current === undefined) current = termOptions[name];
    const type = typeof current;
    if (type === 'string') {
      options[name] = value;
      return;
    }
    const reader = READERS[type];
    if (!reader) {
      warn(`[kobu] maybe unknown option: ${name}=${value}, treating as string`);
      options[name] = value;
      return;
    }
    const read = reader[1](value);
    if (read === undefined) warn(`[kobu] option ${name}=${value} is not ${reader[0]}; ignored`);
    else options[name] = read;
  });
  return options;
}
