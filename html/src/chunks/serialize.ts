// Writes the screen and scrollback out as text that redraws them, so a
// reload starts from the screen it left.
export { SerializeAddon } from '@xterm/addon-serialize';
