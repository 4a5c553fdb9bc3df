// The Sessions panel's contents.
export { sessionsView } from '../sessions-view';
