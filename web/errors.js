// What the user reads when something goes wrong. Nothing the core or the browser says reaches
// the page as is: every failure is a ControllerError with a kind, and each kind (and the few
// fixed texts the core answers with) has a Chinese sentence.

export class ControllerError extends Error {
  // kind: 'timeout' | 'network' | 'unauthorized' | 'notfound' | 'invalid' | 'unavailable'
  //       | 'server' | 'aborted' | 'badreply'
  constructor(kind, status = 0, detail = '') {
    super(`${kind} ${status} ${detail}`.trim());
    this.name = 'ControllerError';
    this.kind = kind;
    this.status = status;
    this.detail = detail;
  }
}

const BY_DETAIL = new Map([
  ['Must be a Selector', '这个策略组不能手动选择节点'],
  ['Selector update error: proxy not exist', '这个节点已不存在，请刷新后重试'],
  ['get delay: all proxies timeout', '组内所有节点都超时了'],
  ['An error occurred in the delay test', '测速失败：无法经此节点访问测试地址'],
  ['Timeout', '测速超时'],
]);

const BY_KIND = {
  timeout: '内核没有及时响应，请稍后重试',
  network: '无法连接到内核的控制接口',
  unauthorized: '内核拒绝了访问（控制密钥不符），请断开后重新连接',
  notfound: '找不到这一项，列表可能已经变化，请刷新',
  invalid: '内核拒绝了这个请求',
  unavailable: '内核暂时无法完成这个操作',
  server: '内核内部出错',
  badreply: '内核返回了无法识别的数据',
  aborted: '操作已取消',
};

// The sentence for any thrown value; `fallback` is used for what is not a ControllerError
// (a bug of the page must not show its stack either).
export function userMessage(error, fallback = '操作失败，请重试') {
  if (!(error instanceof ControllerError))
    return fallback;
  if (error.detail && BY_DETAIL.has(error.detail))
    return BY_DETAIL.get(error.detail);
  return BY_KIND[error.kind] || fallback;
}

// The kind an HTTP status stands for in the controller's answers.
export function kindOfStatus(status) {
  if (status === 401)
    return 'unauthorized';
  if (status === 404)
    return 'notfound';
  if (status === 400 || status === 405)
    return 'invalid';
  if (status === 504)
    return 'timeout';
  if (status === 503)
    return 'unavailable';
  return 'server';
}
