// The search bar and the emulator's search add-on.
export { searchBar } from '../search-bar';
