// Profile: import from a file, by paste or from a subscription address. Every text is checked
// as YAML first; a problem is shown at its line and nothing is handed to the app. The app keeps
// several profiles: they are listed with their source, last update and quota, and one is chosen,
// updated or removed here. A subscription address (typed, pasted, or a one-click link the app was
// opened with) is imported only after the user says yes. The subscriptions the running core knows
// are listed with their proxy count and can be updated.

import { $, el, notify } from '../dom.js';
import { userMessage } from '../errors.js';
import {
  addressHost, checkProfile, checkSubscriptionUrl, dateText, profileSourceText, quotaText, realProviders,
  subscriptionProfile, subscriptionToImport,
} from '../profile.js';

const MAX_PROFILE_BYTES = 8 * 1024 * 1024;
// A download may take the app's whole time limit (30 s) after a check of the text.
const PROFILES_ANSWER_MS = 60000;

export class ProfileView {
  constructor(app) {
    this.app = app;
    this.session = null;
    this.busy = false;
    // A status line that tells of a reconnect under way, and what it becomes once the reconnect ends.
    this.reconnect = null;
    // The app's list of profiles once it has answered; null while it has not (an app without one).
    this.profileList = null;
    this.seq = 0;
    this.waiting = new Map();
    this.pendingImport = null;
    window.voneProfiles = (answer) => this.onProfiles(answer);
    window.voneImportLink = (link) => this.importLink(link);
    this.buildProfileList();
    this.request({ op: 'list' });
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

  buildProfileList() {
    const card = el('div', { class: 'card profiles' },
      el('h2', { text: '我的配置' }),
      el('ul', { id: 'profile-list' }),
      el('div', { id: 'import-confirm', class: 'problem', role: 'alertdialog', 'aria-labelledby': 'import-confirm-text', hidden: true },
        el('p', { id: 'import-confirm-text' }),
        el('div', { class: 'row' },
          el('button', { id: 'import-confirm-yes', class: 'primary', type: 'button', onclick: () => this.confirmImport(true) }, '导入'),
          el('button', { id: 'import-confirm-no', class: 'button', type: 'button', onclick: () => this.confirmImport(false) }, '取消'))),
      el('p', { id: 'profiles-status', class: 'muted', 'aria-live': 'polite' }));
    $('panel-profile').prepend(card);
  }

  // One request to the app's profile list; resolves to its answer, or to a failure when none comes.
  request(body) {
    const seq = ++this.seq;
    return new Promise((resolve) => {
      const guard = setTimeout(() => {
        this.waiting.delete(seq);
        resolve({ ok: false, message: '应用没有回应' });
      }, PROFILES_ANSWER_MS);
      this.waiting.set(seq, (answer) => {
        clearTimeout(guard);
        resolve(answer);
      });
      this.app.post(['profiles', { ...body, seq }]);
    });
  }

  onProfiles(answer) {
    if (!answer || typeof answer !== 'object')
      return;
    if (answer.list)
      this.showProfiles(answer.list);
    const done = this.waiting.get(answer.seq);
    if (done) {
      this.waiting.delete(answer.seq);
      done(answer);
      return;
    }
    // Not asked by the page: the app's scheduled update of a subscription.
    const status = $('profiles-status');
    if (answer.ok && answer.activeChanged)
      this.afterActiveChanged(status, '订阅已自动更新');
    else if (answer.ok === false && answer.message)
      this.showStatus(status, `订阅自动更新失败：${answer.message}。继续使用上次的配置`);
  }

  // The profile the core reads changed: a running core restarts to use it, as after a pasted one.
  afterActiveChanged(element, done) {
    if (this.app.state === 'connected') {
      this.app.restart();
      this.showStatus(element, `${done}，正在重新连接以使用新配置`, {
        connected: `${done}，已用新配置重新连接`,
        failed: `${done}，但重新连接没有成功，原因见首页`,
      });
    } else {
      this.showStatus(element, `${done}，下次连接时生效`);
    }
  }

  showProfiles(list) {
    this.profileList = list;
    const profiles = Array.isArray(list.profiles) ? list.profiles : [];
    const container = $('profile-list');
    if (profiles.length === 0) {
      container.replaceChildren(el('li', { class: 'muted', text: '还没有配置：从文件、粘贴或订阅地址导入一份' }));
      return;
    }
    container.replaceChildren(...profiles.map((profile) => {
      const details = [profileSourceText(profile)];
      if (profile.updatedAt > 0)
        details.push(`更新于 ${dateText(profile.updatedAt)}`);
      if (profile.source === 'address')
        details.push(`每 ${profile.intervalHours} 小时更新`);
      const quota = quotaText(profile.quota);
      const button = (text, label, onclick) => el('button', { type: 'button', class: 'button', 'aria-label': `${label} ${profile.name}`, onclick }, text);
      return el('li', { class: profile.active ? 'provider active-profile' : 'provider', dataset: { id: profile.id } },
        el('span', { class: 'provider-name', text: profile.active ? `${profile.name}（正在使用）` : profile.name }),
        el('span', { class: 'muted', text: details.join('，') }),
        quota ? el('span', { class: 'muted quota', text: quota }) : null,
        profile.lastError ? el('span', { class: 'problem-text', text: `上次更新失败：${profile.lastError}` }) : null,
        profile.active ? null : button('使用', '使用配置', () => this.choose(profile)),
        profile.source === 'address' ? button('立即更新', '立即更新', (event) => this.updateProfile(profile, event.target)) : null,
        profile.active ? null : button('删除', '删除配置', () => this.removeProfile(profile)));
    }));
  }

  async choose(profile) {
    const answer = await this.request({ op: 'activate', id: profile.id });
    if (!answer.ok)
      this.showStatus($('profiles-status'), `没有切换：${answer.message}`);
    else if (answer.activeChanged)
      this.afterActiveChanged($('profiles-status'), `已选用“${profile.name}”`);
  }

  async removeProfile(profile) {
    const answer = await this.request({ op: 'remove', id: profile.id });
    this.showStatus($('profiles-status'), answer.ok ? `已删除“${profile.name}”` : `没有删除：${answer.message}`);
  }

  async updateProfile(profile, button) {
    button.disabled = true;
    button.textContent = '更新中…';
    const answer = await this.request({ op: 'update', id: profile.id });
    button.disabled = false;
    button.textContent = '立即更新';
    const status = $('profiles-status');
    if (!answer.ok)
      this.showStatus(status, `“${profile.name}”更新失败：${answer.message}。继续使用上次的配置`);
    else if (answer.outcome === 'unchanged')
      this.showStatus(status, `“${profile.name}”已是最新`);
    else if (answer.activeChanged)
      this.afterActiveChanged(status, `“${profile.name}”已更新`);
    else
      this.showStatus(status, `“${profile.name}”已更新`);
  }

  // A link the app was opened with (clash://install-config?…): shown here and imported only on a yes.
  importLink(link) {
    const found = subscriptionToImport(link);
    if (!found)
      return false;
    $('tab-profile')?.click();
    this.askImport(found, $('profiles-status'));
    return true;
  }

  askImport(found, element) {
    const host = addressHost(found.url);
    $('import-confirm-text').textContent = found.name
      ? `导入订阅“${found.name}”（${host}）并使用它吗？`
      : `导入来自 ${host} 的订阅并使用它吗？`;
    this.pendingImport = { ...found, element };
    $('import-confirm').hidden = false;
    $('import-confirm-yes').focus();
  }

  async confirmImport(yes) {
    const pending = this.pendingImport;
    this.pendingImport = null;
    $('import-confirm').hidden = true;
    if (!pending)
      return;
    if (!yes) {
      this.showStatus(pending.element, '没有导入订阅');
      return;
    }
    this.showStatus(pending.element, `正在下载订阅（${addressHost(pending.url)}）…`);
    const answer = await this.request({ op: 'import', url: pending.url, name: pending.name, activate: true });
    if (!answer.ok)
      this.showStatus(pending.element, `订阅没有导入：${answer.message}`);
    else
      this.afterActiveChanged(pending.element, '订阅已导入并选用');
  }

  async submit(text, source, kind = 'pasted', name = '') {
    if (this.busy)
      return false;
    // An address pasted where a profile goes: imported as a subscription, after asking.
    const found = this.profileList ? subscriptionToImport(text) : null;
    if (found) {
      this.askImport(found, $('profile-status'));
      return false;
    }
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
      const note = result.warning ? `；注意：${result.warning}` : '';
      if (this.profileList) {
        // Kept as a profile of its own in the list, and chosen.
        const answer = await this.request({ op: 'add', source: kind, text, name });
        if (!answer.ok) {
          this.status(`配置没有保存：${answer.message}`);
          return false;
        }
        this.afterActiveChanged($('profile-status'), `配置已保存${note}`);
        return true;
      }
      const outcome = await this.app.saveProfile(text);
      if (outcome.failed) {
        this.status(`配置没有保存：${outcome.failed}`);
        return false;
      }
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
    reader.onload = () => this.submit(String(reader.result), `文件“${file.name}”`, 'file', file.name);
    reader.onerror = () => this.status('无法读取这个文件');
    reader.readAsText(file);
  }

  async useSubscription() {
    const status = $('subscription-status');
    if (this.profileList) {
      // The app downloads it and keeps the provider's whole profile, after the user says yes.
      const value = $('subscription-url').value;
      const found = subscriptionToImport(value);
      if (found)
        this.askImport(found, status);
      else
        this.showStatus(status, checkSubscriptionUrl(value).message || '这不是订阅地址');
      return;
    }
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
