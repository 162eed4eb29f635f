// The app calls initBridge as soon as WebKit reports the page loaded, which can come before the
// page's modules have run. This plain script runs while the page is parsed, so initBridge exists
// from the start: calls that come before the modules are ready wait here and are handed over in
// their order once the page's main module takes over. The page is never handed the controller's
// secret: the app adds it to each controller request it relays.
'use strict';

(function () {
  const KEPT_CALLS = 50;
  const waiting = [];
  let receive = null;

  // The last calls from the app, oldest first, as [state, message].
  window.voneBridgeCalls = [];

  window.initBridge = function (state, message) {
    const call = [state, message === undefined ? null : message];
    window.voneBridgeCalls.push(call);
    if (window.voneBridgeCalls.length > KEPT_CALLS)
      window.voneBridgeCalls.splice(0, window.voneBridgeCalls.length - KEPT_CALLS);
    if (receive)
      receive(state, message);
    else
      waiting.push([state, message]);
  };

  // The app's answer to a profile the page handed over: null when it was stored, otherwise why not.
  // Only the page's main module waits for it.
  let profileSaved = null;
  window.voneProfileSaved = function (failure) {
    if (profileSaved)
      profileSaved(failure === undefined ? null : failure);
  };
  window.voneOnProfileSaved = function (receiver) {
    profileSaved = receiver;
  };

  window.voneBridgeReady = function (receiver) {
    receive = receiver;
    for (const [state, message] of waiting.splice(0))
      receive(state, message);
  };
})();
