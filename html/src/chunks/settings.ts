// The settings panel's form.
export { settingsForm } from '../settings-form';
