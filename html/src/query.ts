// Options in the page's address are typed by the option they override, so
// "?fontSize=20" is a number and "?disableLeaveAlert=1" a boolean.

export type Options = Record<string, unknown>;

// What a link may set: looks (fonts, sizes, colours, cursor, scrollback,
// renderer) and the page's own switches. Other emulator options, such as
// windowOptions, let text shown in the terminal be answered back to the
// shell, so only the server's --client-option may set them.
export const QUERY_OPTIONS = new Set([
  'rendererType', 'disableLeaveAlert', 'disableResizeOverlay', 'disableReconnect', 'enableZmodem',
  'enableTrzsz', 'trzszDragInitTimeout', 'enableSixel', 'titleFixed', 'isWindows', 'unicodeVersion',
  'keyStrip', 'ctrlVPaste',
  'fontFamily', 'fontSize', 'fontWeight', 'fontWeightBold', 'letterSpacing', 'lineHeight',
  'theme', 'minimumContrastRatio', 'drawBoldTextInBrightColors',
  'cursorStyle', 'cursorBlink', 'cursorWidth', 'cursorInactiveStyle', 'scrollback',
]);

// Parses the query: options outside the allowed set are left out, and each value takes the type of the default client option
// of its name, else of the emulator option of its name, else stays a string.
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
    if (!QUERY_OPTIONS.has(name)) {
      warn(`[kobu] option ${name} cannot be set from the address; ignored`);
      return;
    }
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
