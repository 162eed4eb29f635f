// The page's requests and streams against a real HTTP server on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { pageModule } from './web-root.mjs';

const { Api } = await pageModule('api.js');
const { runStream, LineSplitter, backoffDelay } = await pageModule('streams.js');
const { userMessage, ControllerError } = await pageModule('errors.js');

async function serve(handler) {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push({ method: request.method, url: request.url, auth: request.headers.authorization });
    handler(request, response, seen.length);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const host = `127.0.0.1:${server.address().port}`;
  return {
    host,
    seen,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

function json(response, status, body) {
  response.writeHead(status, { 'Content-Type': 'application/json' });
  response.end(body === undefined ? '' : `${JSON.stringify(body)}\n`);
}

test('requests carry no secret (the app adds it), encode names, and map the core\'s answers', async () => {
  const server = await serve((request, response) => {
    if (request.url.startsWith('/proxies/') && request.method === 'PUT') {
      if (request.url.includes('LoadBalance'))
        return json(response, 400, { message: 'Must be a Selector' });
      response.writeHead(204);
      return response.end();
    }
    if (request.url === '/version')
      return json(response, 200, { meta: true, version: 'v1.19.2' });
    if (request.url.startsWith('/proxies/'))
      return json(response, 404, { message: 'Resource not found' });
    if (request.url.startsWith('/group/'))
      return json(response, 504, { message: 'get delay: all proxies timeout' });
    json(response, 500, { message: 'raw internal text that must not reach the user' });
  });
  const api = new Api({ base: `http://${server.host}`, signal: new AbortController().signal });
  try {
    assert.deepEqual(await api.version(), { meta: true, version: 'v1.19.2' });
    assert.equal(await api.select('节点/选择 #1?', 'a b'), null);
    const encoded = server.seen.at(-1).url;
    assert.equal(encoded, `/proxies/${encodeURIComponent('节点/选择 #1?')}`);
    assert.ok(encoded.includes('%2F') && encoded.includes('%23') && encoded.includes('%3F'));

    const failures = [
      [() => api.select('LoadBalance', 'x'), 400, '这个策略组不能手动选择节点'],
      [() => api.proxy('不存在'), 404, '找不到这一项，列表可能已经变化，请刷新'],
      [() => api.groupDelay('组'), 504, '组内所有节点都超时了'],
      [() => api.rules(), 500, '内核内部出错'],
    ];
    for (const [call, status, text] of failures) {
      await assert.rejects(call(), (error) => {
        assert.ok(error instanceof ControllerError);
        assert.equal(error.status, status);
        assert.equal(userMessage(error), text);
        return true;
      });
    }
    assert.ok(server.seen.every((request) => request.auth === undefined));
    const delay = server.seen.find((request) => request.url.startsWith('/group/'));
    const query = new URL(delay.url, 'http://x').searchParams;
    assert.equal(query.get('timeout'), '5000');
    assert.match(query.get('url'), /^https:\/\//);
  } finally {
    await server.close();
  }
});

test('a core that does not answer times out, and a session that ends cancels', async () => {
  const server = await serve(() => {}); // never answers
  const session = new AbortController();
  const api = new Api({ base: `http://${server.host}`, signal: session.signal });
  try {
    await assert.rejects(api.request('GET', '/configs', { timeoutMs: 200 }), (error) => error.kind === 'timeout');
    const pending = api.request('GET', '/configs', { timeoutMs: 60000 });
    session.abort();
    await assert.rejects(pending, (error) => error.kind === 'aborted');
    const gone = new Api({ base: 'http://127.0.0.1:1', signal: new AbortController().signal });
    await assert.rejects(gone.version(), (error) => error.kind === 'network' && userMessage(error) === '无法连接到内核的控制接口');
  } finally {
    await server.close();
  }
});

test('lines split across pieces come out whole', () => {
  const splitter = new LineSplitter();
  assert.deepEqual(splitter.push('{"up":1,'), []);
  assert.deepEqual(splitter.push('"down":2}\n{"up"'), ['{"up":1,"down":2}']);
  assert.deepEqual(splitter.push(':3}\r\n\n{"a":1}\n'), ['{"up":3}', '{"a":1}']);
  assert.deepEqual([0, 1, 2, 3, 4, 10].map(backoffDelay), [1000, 2000, 4000, 8000, 15000, 15000]);
});

test('a stream that ends is opened again and keeps delivering until its session ends', async () => {
  // First connection: two lines in odd pieces, one damaged, then the core goes away.
  // Second connection: one more line, then it stays open.
  const server = await serve((request, response, count) => {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    if (count === 1) {
      response.write('{"up":1,"do');
      response.write('wn":10}\nnot json\n{"up":2,"down":20}\n');
      response.end();
    } else {
      response.write('{"up":3,"down":30}\n');
    }
  });
  const api = new Api({ base: `http://${server.host}`, signal: new AbortController().signal });
  const session = new AbortController();
  const messages = [];
  const statuses = [];
  let finished;
  const done = new Promise((resolve) => {
    finished = resolve;
  });
  const hangGuard = setTimeout(() => session.abort(), 30000);
  const running = runStream({
    api,
    target: '/traffic',
    signal: session.signal,
    idleMs: 20000,
    onStatus: (status) => statuses.push(status),
    onMessage: (message) => {
      messages.push(message);
      if (messages.length === 3)
        finished();
    },
  });
  await Promise.race([done, running]);
  session.abort();
  await running;
  clearTimeout(hangGuard);
  await server.close();
  assert.deepEqual(messages, [{ up: 1, down: 10 }, { up: 2, down: 20 }, { up: 3, down: 30 }]);
  assert.deepEqual(statuses, ['open', 'retrying', 'open']);
  assert.equal(server.seen.length, 2);
  assert.ok(server.seen.every((request) => request.url === '/traffic' && request.auth === undefined));
});
