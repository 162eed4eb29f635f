// A session against real HTTP servers on loopback: the page holds no secret and sends none (the app
// adds it to what it relays, after checking each connection), and when the core goes away, whoever
// listens on its port next is sent nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { pageModule } from './web-root.mjs';

// The page runs in WebKit, which has CustomEvent; older node has it only behind a flag.
if (typeof globalThis.CustomEvent !== 'function') {
  globalThis.CustomEvent = class extends Event {
    constructor(type, { detail = null } = {}) {
      super(type);
      this.detail = detail;
    }
  };
}

const { Session } = await pageModule('session.js');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A server that records who asked for what, and with which Authorization header.
function recordingServer(handler) {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push({ url: request.url, auth: request.headers.authorization });
    handler(request, response);
  });
  return { server, seen };
}

async function listen(server, port) {
  // The port of a server that was just closed may take a turn of the loop to come free.
  for (let attempt = 0; ; attempt += 1) {
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => {
          server.off('error', reject);
          resolve();
        });
      });
      return server.address().port;
    } catch (error) {
      if (error.code !== 'EADDRINUSE' || attempt > 200)
        throw error;
      await sleep(10);
    }
  }
}

function close(server) {
  server.closeAllConnections();
  return new Promise((resolve) => server.close(resolve));
}

// Resolves with the session's 'halted' event, or with 'not halted' after a generous limit.
function haltOf(session) {
  return Promise.race([
    new Promise((resolve) => session.addEventListener('halted', () => resolve('halted'), { once: true })),
    sleep(15000).then(() => 'not halted'),
  ]);
}

test('when the core dies, its session halts and the next listener on the port hears nothing', async () => {
  // The core: every stream writes a line every 100 ms for as long as it lasts.
  const core = recordingServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    const timer = setInterval(() => response.write('{"up":1,"down":2,"inuse":3}\n'), 100);
    response.on('close', () => clearInterval(timer));
  });
  const port = await listen(core.server, 0);
  const session = new Session({ base: `http://127.0.0.1:${port}` });
  const opened = new Set();
  const allOpen = new Promise((resolve) => {
    session.addEventListener('stream-status', (event) => {
      if (event.detail.status === 'open')
        opened.add(event.detail.type);
      if (opened.size === 3)
        resolve();
    });
  });
  const halted = haltOf(session);
  session.start();
  await allOpen;
  assert.ok(core.seen.length >= 3);
  assert.ok(core.seen.every((request) => request.auth === undefined));

  // The core dies: its listener and its connections go at once, and another local user binds the
  // freed port straight away.
  const thief = recordingServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.write('{"up":0,"down":0}\n');
  });
  await close(core.server);
  await listen(thief.server, port);

  const outcome = await halted;
  // Longer than the back-off after which a stream used to reconnect.
  await sleep(3000);
  // What a view asks after the halt never leaves the page.
  await assert.rejects(session.api.configs(), (error) => error.kind === 'aborted');
  session.stop();
  await close(thief.server);
  assert.deepEqual(thief.seen, []);
  assert.equal(outcome, 'halted');
  assert.equal(session.active, false);
});

test('a request that finds nothing on the port halts the session, and later ones never connect', async () => {
  // A port that was free a moment ago: nothing listens there now.
  const probe = http.createServer();
  const port = await listen(probe, 0);
  await close(probe);
  const session = new Session({ base: `http://127.0.0.1:${port}` });
  const halted = haltOf(session);
  await assert.rejects(session.api.version(), (error) => error.kind === 'network');
  assert.equal(await halted, 'halted');

  const thief = recordingServer((request, response) => response.end('{}'));
  await listen(thief.server, port);
  await assert.rejects(session.api.setMode('global'), (error) => error.kind === 'aborted');
  session.stream('/traffic', 'traffic', 5000);
  await sleep(1500);
  await close(thief.server);
  assert.deepEqual(thief.seen, []);
});

test('an answer from the core, even a refusal, does not halt the session', async () => {
  const core = recordingServer((request, response) => {
    response.writeHead(404, { 'Content-Type': 'application/json' });
    response.end('{"message":"Resource not found"}\n');
  });
  const port = await listen(core.server, 0);
  const session = new Session({ base: `http://127.0.0.1:${port}` });
  let halts = 0;
  session.addEventListener('halted', () => {
    halts += 1;
  });
  await assert.rejects(session.api.proxy('gone'), (error) => error.kind === 'notfound');
  await assert.rejects(session.api.proxy('gone'), (error) => error.kind === 'notfound');
  assert.equal(halts, 0);
  assert.equal(session.active, true);
  assert.equal(core.seen.length, 2);
  session.stop();
  await close(core.server);
});
