// Every option the page reads, described once: the page's own switches,
// which it applies itself, and the emulator options that it sets, that a
// link may set or that the settings panel shows. The page's defaults, the
// emulator's, the names a link may set, the panel's fields and what each
// own option does all come from this table. A key the table does not know
// is an emulator option that only the server's --client-option may set.
import type { ITerminalOptions } from '@xterm/xterm';
import { DARK } from './themes';

// The renderers a page can draw with; the option names one, and the
// renderer module loads it.
export type RendererType = 'dom' | 'canvas' | 'webgl';

// What the page's own options change.
export interface OptionHost {
  leaveAlert: boolean;
  resizeOverlay: boolean;
  ctrlVPaste: boolean;
  titleFixed: string | undefined;
  reconnect: { enabled: boolean };
  renderer: { set(value: RendererType): void };
  enableImages(): void;
  useUnicode11(): void;
  showKeyStrip(on: boolean): void;
  setWritable(writable: boolean): void;
}

type Apply = (host: OptionHost, value: unknown) => void;

// How the settings panel shows an option: its label, and the choices
// (value and label) or the kind of input.
export type Field = [label: string, kind: [string, string][] | 'number' | 'checkbox'];

interface Row<T> {
  default?: T;
  // a link ("?name=value") may set it
  link: boolean;
  panel?: Field;
  // what the page does with the page's own options; the emulator takes
  // the others as they are
  apply?: Apply;
}
interface OwnRow<T> extends Row<T> {
  apply: Apply;
}

const own = <T>(value: T | undefined, link: boolean, apply: Apply, panel?: Field): OwnRow<T> => ({ default: value, link, panel, apply });
const emulator = <T>(value: T | undefined, link = false, panel?: Field): Row<T> => ({ default: value, link, panel });

const log = (text: string) => console.log(`[kobu] ${text}`);
// keyStrip and ctrlVPaste are on for true, "true", 1 and "1"
const on = (value: unknown) => value === true || value === 'true' || value === 1 || value === '1';
const LINK = true;

// The faces the panel offers, each falling back to the browser's monospace
// face where it is not installed.
const FONTS: [string, string][] = [
  ['Consolas,Liberation Mono,Menlo,Courier,monospace', 'Default'],
  ['"DejaVu Sans Mono",monospace', 'DejaVu Sans Mono'],
  ['"Cascadia Mono","Cascadia Code",monospace', 'Cascadia Mono'],
  ['"Fira Mono","Fira Code",monospace', 'Fira Mono'],
  ['"Source Code Pro",monospace', 'Source Code Pro'],
  ['"Ubuntu Mono",monospace', 'Ubuntu Mono'],
  ['"Courier New",Courier,monospace', 'Courier'],
  ['monospace', "The browser's monospace"],
];

// Rows with a panel field appear in the panel in this order. Only looks
// (fonts, sizes, colours, cursor, scrollback, renderer) and the page's own
// switches are open to a link: other emulator options, such as
// windowOptions, let text shown in the terminal be answered back to the
// shell.
export const OPTIONS = {
  fontSize: emulator<number>(13, LINK, ['Font size', 'number']),
  fontFamily: emulator(FONTS[0][0], LINK, ['Font', FONTS]),
  theme: emulator(DARK, LINK, [
    'Theme',
    [['dark', 'Dark'], ['light', 'Light'], ['high-contrast', 'High contrast'], ['solarized-dark', 'Solarized dark'], ['solarized-light', 'Solarized light']],
  ]),
  rendererType: own<RendererType>('webgl', LINK, (host, value) => host.renderer.set(value as RendererType), [
    'Drawing',
    [['webgl', 'fast (GPU)'], ['canvas', 'compatible'], ['dom', 'simple']],
  ]),
  cursorStyle: emulator<ITerminalOptions['cursorStyle']>(undefined, LINK, ['Cursor', [['block', 'Block'], ['underline', 'Underline'], ['bar', 'Bar']]]),
  keyStrip: own<boolean>(undefined, LINK, (host, value) => host.showKeyStrip(on(value)), ['Key strip', 'checkbox']),
  // the emulator keeps its rows as text a screen reader reads, and
  // Shift+Tab leaves the terminal for the page's controls
  screenReaderMode: emulator<boolean>(undefined, LINK, ['Screen reader', 'checkbox']),

  disableLeaveAlert: own(false, LINK, (host, value) => {
    if (!value) return;
    host.leaveAlert = false;
    log('Leave site alert disabled');
  }),
  disableResizeOverlay: own(false, LINK, (host, value) => {
    if (!value) return;
    log('Resize overlay disabled');
    host.resizeOverlay = false;
  }),
  disableReconnect: own<boolean>(undefined, LINK, (host, value) => {
    if (!value) return;
    log('Reconnect disabled');
    host.reconnect.enabled = false;
  }),
  // their effect is the transfer add-on, made before the options are applied
  enableZmodem: own(false, LINK, (_host, value) => value && log('Zmodem enabled')),
  enableTrzsz: own(false, LINK, (_host, value) => value && log('trzsz enabled')),
  trzszDragInitTimeout: own<number>(undefined, LINK, (_host, value) => log(`trzsz drag init timeout: ${value}`)),
  enableSixel: own(false, LINK, (host, value) => {
    if (!value) return;
    host.enableImages();
    log('Sixel enabled');
  }),
  titleFixed: own<string>(undefined, LINK, (host, value) => {
    if (!value) return;
    log(`setting fixed title: ${value}`);
    host.titleFixed = String(value);
    document.title = host.titleFixed;
  }),
  isWindows: own(false, LINK, (_host, value) => value && log('is windows')),
  unicodeVersion: own<string | number>('11', LINK, (host, value) => {
    const six = value === 6 || value === '6';
    log(`setting Unicode version: ${six ? 6 : 11}`);
    if (!six) host.useUnicode11();
  }),
  ctrlVPaste: own(false, LINK, (host, value) => {
    host.ctrlVPaste = on(value);
  }),
  // A new tab whose user has detached sessions offers them before it
  // starts one; false (a kiosk) starts one at once. It is read before the
  // first connection, from the link and from the server's list.
  askResume: own<boolean>(undefined, LINK, () => {}),
  // the server's word on typing; never from a link
  writable: own<boolean>(undefined, false, (host, value) => host.setWritable(value !== false)),

  fontWeight: emulator(undefined, LINK),
  fontWeightBold: emulator(undefined, LINK),
  letterSpacing: emulator(undefined, LINK),
  lineHeight: emulator(undefined, LINK),
  minimumContrastRatio: emulator(undefined, LINK),
  drawBoldTextInBrightColors: emulator(undefined, LINK),
  cursorBlink: emulator(undefined, LINK),
  cursorWidth: emulator(undefined, LINK),
  cursorInactiveStyle: emulator(undefined, LINK),
  scrollback: emulator(undefined, LINK),
  allowProposedApi: emulator(true),
};

type Table = typeof OPTIONS;
// The page's own options and their types.
export type ClientOptions = {
  [K in keyof Table as Table[K] extends OwnRow<unknown> ? K : never]?: Table[K] extends OwnRow<infer T> ? T : never;
};

const rows = Object.entries(OPTIONS) as [string, Row<unknown>][];

// The page's defaults, which the server's and then the link's options
// override; the emulator's first options; what each own option does; the
// names a link may set; the panel's fields in their order.
export const CLIENT_DEFAULTS: ClientOptions = {};
export const EMULATOR_DEFAULTS: ITerminalOptions = {};
export const APPLY: Record<string, Apply> = {};
export const LINK_OPTIONS = new Set<string>();
export const PANEL_FIELDS: [name: string, ...field: Field][] = [];
for (const [name, row] of rows) {
  if (row.default !== undefined) ((row.apply ? CLIENT_DEFAULTS : EMULATOR_DEFAULTS) as Record<string, unknown>)[name] = row.default;
  if (row.apply) APPLY[name] = row.apply;
  if (row.link) LINK_OPTIONS.add(name);
  if (row.panel) PANEL_FIELDS.push([name, ...row.panel]);
}
