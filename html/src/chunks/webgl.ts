// The WebGL renderer, the default one once the first output is drawn.
export { WebglAddon } from '@xterm/addon-webgl';
