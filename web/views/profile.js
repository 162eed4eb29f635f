// Profile: import from a file, by paste or from a subscription address. Every text is checked
// as YAML first; a problem is shown at its line and nothing is handed to the app. The
// subscriptions the running core knows are listed with their proxy count and can be updated.

import { $, el, notify } from '../dom.js';
import { userMessage } from '../errors.js';
import { checkProfile, realProviders, subscriptionProfile } from '../profile.js';

const MAX_PROFILE_BYTES = 8 * 1024 * 1024;

export class ProfileView {
  constructor(app) {
    this.app = app;
    this.session = null;
    this.busy = false;
    // A status line that tells of a reconnect under way, and what it becomes once the reconnect ends.
    this.reconnect = null;
    $('profile-save').addEventListener('click', () => this.submit($('profile-text').value, '粘贴的配置'));
    $('profile-file').addEventListener('change', (event) => this.readFile(event.target));
    $('subscription-save').addEventListener('click', () => this.useSubscription());
    $('subscription-url').addEventListener('keydown', (event) => {
      if (event.key === 'Enter')
        this.useSubscription();
    });
  }

  connect(session) {
    this.session = session;
    session.addEventListener('providers', (event) => this.showProviders(event.detail));
  }

  disconnect() {
    this.session = null;
    $('provider-list').replaceChildren();
  }

  status(text) {
    this.showStatus($('profile-status'), text);
  }

  // Sets a status line; `after` gives its texts for when a reconnect it tells of has connected or failed.
  showStatus(element, text, after = null) {
    if (this.reconnect && this.reconnect.element === element)
      this.reconnect = null;
    element.textContent = text;
    if (after)
      this.reconnect = { element, ...after };
  }

  onState(state) {
    const reconnect = this.reconnect;
    if (!reconnect || state === 'connecting')
      return;
    this.reconnect = null;
    reconnect.element.textContent = state === 'connected' ? reconnect.connected : reconnect.failed;
  }

  showProblem(result, source) {
    const box = $('profile-problem');
    if (!result) {
      box.hidden = true;
      return;
    }
    const where = result.line > 0 ? `${source}第 ${result.line} 行第 ${result.column} 列：` : `${source}：`;
    $('profile-problem-text').textContent = where + result.message;
    const line = $('profile-problem-line');
    line.textContent = result.line > 0 ? `${String(result.line).padStart(4)} | ${result.excerpt}` : '';
    line.hidden = result.line <= 0;
    box.hidden = false;
  }

  async submit(text, source) {
    if (this.busy)
      return false;
    this.busy = true;
    this.showProblem(null);
    try {
      let result;
      try {
        result = await checkProfile(text);
      } catch {
        this.status('无法检查配置：页面缺少 YAML 组件，请重新安装 VoneloVPN');
        return false;
      }
      if (!result.ok) {
        this.status('配置没有保存');
        this.showProblem(result, source);
        return false;
      }
      const outcome = await this.app.saveProfile(text);
      if (outcome.failed) {
        this.status(`配置没有保存：${outcome.failed}`);
        return false;
      }
      const note = result.warning ? `；注意：${result.warning}` : '';
      if (outcome === 'restarting') {
        this.showStatus($('profile-status'), `配置已保存，正在重新连接以使用新配置${note}`, {
          connected: `配置已保存，已用新配置重新连接${note}`,
          failed: `配置已保存，但重新连接没有成功，原因见首页${note}`,
        });
      } else {
        this.status(`配置已保存，下次连接时生效${note}`);
      }
      return true;
    } finally {
      this.busy = false;
    }
  }

  readFile(input) {
    const file = input.files && input.files[0];
    input.value = '';
    if (!file)
      return;
    $('profile-file-name').textContent = file.name;
    if (file.size > MAX_PROFILE_BYTES) {
      this.status('文件太大，不像是一份配置');
      return;
    }
    const reader = new FileReader();
    reader.onload = () => this.submit(String(reader.result), `文件“${file.name}”`);
    reader.onerror = () => this.status('无法读取这个文件');
    reader.readAsText(file);
  }

  async useSubscription() {
    const status = $('subscription-status');
    let made;
    try {
      made = await subscriptionProfile($('subscription-url').value);
    } catch {
      this.showStatus(status, '无法生成配置：页面缺少 YAML 组件，请重新安装 VoneloVPN');
      return;
    }
    if (!made.ok) {
      this.showStatus(status, made.message);
      return;
    }
    const outcome = await this.app.saveProfile(made.text);
    if (outcome.failed) {
      this.showStatus(status, `订阅配置没有保存：${outcome.failed}`);
      return;
    }
    if (outcome === 'restarting') {
      this.showStatus(status, '已保存订阅配置，正在重新连接；内核会下载订阅', {
        connected: '已保存订阅配置并已重新连接；内核会下载订阅',
        failed: '已保存订阅配置，但重新连接没有成功，原因见首页',
      });
    } else {
      this.showStatus(status, '已保存订阅配置，连接时内核会下载订阅');
    }
  }

  showProviders(body) {
    const list = $('provider-list');
    const providers = realProviders(body);
    if (providers.length === 0) {
      list.replaceChildren(el('li', { class: 'muted', text: '当前配置没有使用订阅' }));
      return;
    }
    list.replaceChildren(...providers.map((provider) => {
      const updated = provider.updatedAt ? new Date(provider.updatedAt) : null;
      const when = updated && !Number.isNaN(updated.getTime()) ? `，更新于 ${updated.toLocaleString('zh-CN')}` : '';
      const update = el('button', {
        type: 'button',
        class: 'button',
        'aria-label': `更新订阅 ${provider.name}`,
        onclick: () => this.update(provider.name, update),
      }, '更新');
      return el('li', { class: provider.count === 0 ? 'provider empty-provider' : 'provider' },
        el('span', { class: 'provider-name', text: provider.name }),
        el('span', { class: 'muted', text: provider.count === 0 ? '没有节点（流量直连）' : `${provider.count} 个节点${when}` }),
        provider.vehicleType === 'HTTP' ? update : null);
    }));
  }

  async update(name, button) {
    const session = this.session;
    if (!session)
      return;
    button.disabled = true;
    button.textContent = '更新中…';
    try {
      await session.api.updateProvider(name);
      notify(`订阅“${name}”已更新`);
    } catch (error) {
      if (session === this.session)
        notify(error.status === 503 ? `订阅“${name}”下载失败，请检查地址或网络` : `更新失败：${userMessage(error)}`, 'error');
    } finally {
      button.disabled = false;
      button.textContent = '更新';
    }
    if (session === this.session) {
      try {
        session.emit('providers', await session.api.providers());
      } catch {
        // The list stays as it was.
      }
    }
  }
}
