// Options in the page's address are typed by the option they override, so
// "?fontSize=20" is a number and "?disableLeaveAlert=1" a boolean.

export type Options = Record<string, unknown>;

// Parses the query: each value takes the type of the default client option
// of its name, else of the emulator option of its name, else stays a string.
export function parseQueryOptions(
  query: string,
  clientOptions: Options,
  termOptions: Options,
  warn: (message: string) => void = console.warn,
): Options {
  const options: Options = {};
  new URLSearchParams(query).forEach((value, name) => {
    let current = clientOptions[name];
    if (current === undefined) current = termOptions[name];
    switch (typeof current) {
      case 'boolean':
        options[name] = value === 'true' || value === '1';
        break;
      case 'number':
      case 'bigint':
        options[name] = Number.parseInt(value, 10);
        break;
      case 'string':
        options[name] = value;
        break;
      case 'object':
        options[name] = JSON.parse(value);
        break;
      default:
        warn(`[kobu] maybe unknown option: ${name}=${value}, treating as string`);
        options[name] = value;
    }
  });
  return options;
}
