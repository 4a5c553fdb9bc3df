// The shared session's strip, prompts and Share panel, with --share only.
export { ShareView } from '../share-view';
