import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { Peer, makeIdentity, registerMessage, startServer, tempDir } from './helpers.mjs';

async function scripted(steps, { plain = true } = {}) {
  const dir = tempDir();
  const script = path.join(dir, 'script.json');
  const record = path.join(dir, 'record.json');
  fs.writeFileSync(script, JSON.stringify(steps));
  const server = await startServer(['--script', script, '--record', record], { plain });
  return { server, read: () => JSON.parse(fs.readFileSync(record, 'utf8')) };
}

describe('scripted mode', () => {
  test('plays its steps and records the request and every frame in order', async () => {
    const { server, read } = await scripted(
      [
        { expect: { type: 'register', version: { major: 1 } }, capture: ['host_id'] },
        { send: { type: 'register_challenge', nonce: 'AAAA' } },
        { expect: { type: 'register_answer' } },
        { send_raw: '{"type":"registered","host_id":{{host_id}}' },
        { send: { type: 'registered', host_id: '{{host_id}}' } },
        { send_binary: 'AAEC' },
        { send_bytes: 'gQJoaQ==' }, // a text frame "hi", framed by hand
        { wait_ms: 1 },
        { close: { code: 4000, reason: 'done' } },
      ],
      { plain: false },
    );
    try {
      const id = makeIdentity();
      const host = await Peer.connect(server.url, { headers: { 'X-Extra': 'yes' } });
      host.send(registerMessage(id));
      assert.deepEqual(await host.next(), { type: 'register_challenge', nonce: 'AAAA' });
      host.send({ type: 'register_answer', challenge_signature: id.sign(Buffer.alloc(3)) });
      assert.equal(await host.nextRaw(), `{"type":"registered","host_id":${id.host_id}`);
      assert.equal(await host.nextRaw(), `{"type":"registered","host_id":${id.host_id}}`);
      assert.deepEqual([...(await host.nextRaw()).binary], [0, 1, 2]);
      assert.equal(await host.nextRaw(), 'hi');
      assert.deepEqual(await host.closed, { code: 4000, reason: 'done' });
      assert.equal(await server.exited(), 0);

      const record = read();
      assert.equal(record.result, 'passed');
      assert.equal(record.request.method, 'GET');
      assert.equal(record.request.target, '/');
      const headers = Object.fromEntries(record.request.headers.map(([k, v]) => [k.toLowerCase(), v]));
      assert.equal(headers.host, `127.0.0.1:${server.port}`);
      assert.equal(headers['x-extra'], 'yes');
      assert.deepEqual(
        record.events.map((e) => [e.event, e.kind ?? e.code]),
        [
          ['frame', 'text'],
          ['sent', 'text'],
          ['frame', 'text'],
          ['sent', 'text'],
          ['sent', 'text'],
          ['sent', 'binary'],
          ['sent', 'bytes'],
          ['sent', 'close'],
          ['close', 4000],
        ],
      );
      assert.deepEqual(JSON.parse(record.events[0].data), registerMessage(id));
    } finally {
      server.stop();
    }
  });

  const endings = [
    { name: 'drops the connection without a Close', steps: [{ drop: true }], act: () => {}, code: 1006 },
    { name: 'waits for the peer to close', steps: [{ wait_close: 10_000 }], act: (peer) => peer.ws.close(1000), code: 1000 },
  ];
  for (const c of endings) {
    test(c.name, async () => {
      const { server, read } = await scripted(c.steps);
      try {
        const peer = await Peer.connect(server.url);
        c.act(peer);
        assert.equal((await peer.closed).code, c.code);
        assert.equal(await server.exited(), 0);
        const record = read();
        assert.equal(record.result, 'passed');
        assert.equal(record.events.at(-1).event, 'close');
      } finally {
        server.stop();
      }
    });
  }

  const failures = [
    {
      name: 'a frame that does not match',
      steps: [{ expect: { type: 'register' } }, { send: { type: 'never' } }],
      act: (peer) => peer.send({ type: 'lookup', host_id: 1 }),
      reason: /does not match/,
    },
    { name: 'a silent peer', steps: [{ expect: { type: 'register' }, timeout_ms: 20 }], act: () => {}, reason: /no frame in time/ },
    {
      name: 'a placeholder never captured',
      steps: [{ send: { type: 'registered', host_id: '{{host_id}}' } }],
      act: () => {},
      reason: /nothing captured as host_id/,
    },
  ];
  for (const c of failures) {
    test(`fails the run on ${c.name}`, async () => {
      const { server, read } = await scripted(c.steps);
      try {
        const peer = await Peer.connect(server.url);
        c.act(peer);
        assert.equal((await peer.closed).code, 1011);
        assert.equal(await server.exited(), 1);
        const record = read();
        assert.equal(record.result, 'failed');
        const failed = record.events.find((e) => e.event === 'step_failed');
        assert.equal(failed.step, 0);
        assert.match(failed.reason, c.reason);
        assert.ok(!record.events.some((e) => e.event === 'sent'));
      } finally {
        server.stop();
      }
    });
  }

  test('a malformed script is refused before listening', async () => {
    const dir = tempDir();
    const script = path.join(dir, 'script.json');
    fs.writeFileSync(script, JSON.stringify([{ expect: { type: 'register' }, send: {} }]));
    await assert.rejects(startServer(['--script', script, '--record', path.join(dir, 'r.json')], { plain: true }), /exactly one of/);
  });
});
