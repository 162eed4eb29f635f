// The page's side of the bridge: it asks the app to connect, disconnect and store the
// profile through the "VoneJS" message handler, and the app tells it the connection state
// by calling initBridge(state, message) after setting window.VONE_API_HOST.
'use strict';

(function () {
  const STATE_TEXT = {
    disconnected: '未连接',
    connecting: '连接中…',
    connected: '已连接',
    disconnecting: '断开中…',
  };
  const SWITCH_TEXT = {
    disconnected: '连接',
    connecting: '连接中…',
    connected: '断开',
    disconnecting: '断开中…',
  };
  const VERSION_TIMEOUT_MS = 5000;
  const KEPT_CALLS = 50;

  let state = 'disconnected';
  let versionRequest = null;

  // The last calls from the app, oldest first, as [state, message] (tests read them).
  window.voneBridgeCalls = [];

  function post(message) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.VoneJS)
      handlers.VoneJS.postMessage(message);
  }

  function $(id) {
    return document.getElementById(id);
  }

  function render() {
    const button = $('connect');
    const status = $('state');
    if (!button || !status)
      return;
    const on = state === 'connected' || state === 'disconnecting';
    button.setAttribute('aria-checked', on ? 'true' : 'false');
    // While the app works on a request, the switch waits: no second press.
    const waiting = state === 'connecting' || state === 'disconnecting';
    button.disabled = waiting;
    button.setAttribute('aria-busy', waiting ? 'true' : 'false');
    $('connect-label').textContent = SWITCH_TEXT[state];
    status.textContent = STATE_TEXT[state];
    status.dataset.state = state;
  }

  function showError(message) {
    const error = $('error');
    if (!error)
      return;
    error.textContent = message || '';
    error.hidden = !message;
  }

  function setState(next) {
    state = next;
    render();
    if (state === 'connected')
      fetchCoreVersion();
    else
      clearCoreVersion();
  }

  function clearCoreVersion() {
    if (versionRequest)
      versionRequest.abort();
    versionRequest = null;
    const version = $('core-version');
    if (version)
      version.textContent = '';
  }

  // The core's version from its controller, with the secret the app gave this page; if the
  // controller does not answer in time, nothing is shown.
  function fetchCoreVersion() {
    const host = window.VONE_API_HOST;
    const secret = window.VONE_API_SECRET;
    if (!host || !secret)
      return;
    clearCoreVersion();
    const controller = new AbortController();
    versionRequest = controller;
    const timer = setTimeout(() => controller.abort(), VERSION_TIMEOUT_MS);
    fetch('http://' + host + '/version', {
      headers: { Authorization: 'Bearer ' + secret },
      signal: controller.signal,
      cache: 'no-store',
    })
      .then((response) => (response.ok ? response.json() : null))
      .then((body) => {
        if (versionRequest !== controller || state !== 'connected')
          return;
        const version = body && typeof body.version === 'string' ? body.version : '';
        $('core-version').textContent = version ? '内核版本 ' + version : '';
      })
      .catch(() => {})
      .finally(() => clearTimeout(timer));
  }

  // Called by the app: 'true' connected, 'false' disconnected, 'error' with the reason a
  // start failed.
  window.initBridge = function (bridgeState, message) {
    window.voneBridgeCalls.push([bridgeState, message === undefined ? null : message]);
    if (window.voneBridgeCalls.length > KEPT_CALLS)
      window.voneBridgeCalls.splice(0, window.voneBridgeCalls.length - KEPT_CALLS);
    if (bridgeState === 'true') {
      showError('');
      setState('connected');
    } else if (bridgeState === 'false') {
      setState('disconnected');
    } else if (bridgeState === 'error') {
      setState('disconnected');
      showError(message || '连接失败');
    }
  };

  function toggle() {
    if (state === 'disconnected') {
      showError('');
      setState('connecting');
      post(['start']);
    } else if (state === 'connected') {
      setState('disconnecting');
      post(['stop']);
    }
  }

  function submitProfile(text) {
    const status = $('profile-status');
    if (!text || !text.trim()) {
      status.textContent = '配置内容为空';
      return;
    }
    post(['data', text]);
    // A running core keeps its old configuration until it starts again.
    if (state === 'connected') {
      post(['restart']);
      status.textContent = '配置已保存，正在重新连接';
    } else {
      status.textContent = '配置已保存';
    }
  }

  function readProfileFile(input) {
    const file = input.files && input.files[0];
    if (!file)
      return;
    $('profile-file-name').textContent = file.name;
    const reader = new FileReader();
    reader.onload = () => submitProfile(String(reader.result));
    reader.onerror = () => {
      $('profile-status').textContent = '无法读取文件';
    };
    reader.readAsText(file);
    input.value = '';
  }

  function init() {
    $('connect').addEventListener('click', toggle);
    $('profile-save').addEventListener('click', () => submitProfile($('profile-text').value));
    $('profile-file').addEventListener('change', (event) => readProfileFile(event.target));
    render();
  }

  if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', init);
  else
    init();
})();
