// Sixel and inline images, with enableSixel.
export { ImageAddon } from '@xterm/addon-image';
export { sixelReady } from '../sixel';
