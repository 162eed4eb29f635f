// Settings: start at login and connect at start. The app keeps them (the page only shows and asks):
// the page asks for them when the tab opens and sends each change; the app answers every time with
// what it now holds, and why a change failed, through window.voneOnSettings.

import { $, notify } from '../dom.js';

const OPTIONS = [
  ['startAtLogin', 'setting-start-at-login'],
  ['connectAtStart', 'setting-connect-at-start'],
];

export class SettingsView {
  constructor(app) {
    this.app = app;
    this.known = false;
    window.voneOnSettings = (settings, failure) => this.show(settings, failure);
    for (const [key, id] of OPTIONS)
      $(id).addEventListener('change', (event) => this.change(key, event.target.checked));
    this.showKnown();
  }

  activate() {
    this.app.post(['settings']);
  }

  change(key, on) {
    // Until the app answers the switch stays as the user set it, but cannot be pressed again.
    for (const [, id] of OPTIONS)
      $(id).disabled = true;
    this.app.post(['settings', { [key]: on }]);
  }

  show(settings, failure) {
    if (settings && typeof settings === 'object') {
      this.known = true;
      for (const [key, id] of OPTIONS)
        $(id).checked = settings[key] === true;
    }
    this.showKnown();
    if (failure)
      notify(String(failure), 'error');
  }

  showKnown() {
    for (const [, id] of OPTIONS)
      $(id).disabled = !this.known;
  }
}
