import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Peer, makeIdentity, register, registerMessage, startServer, tempDir } from './helpers.mjs';

const peers = [];
async function connect(url) {
  const peer = await Peer.connect(url);
  peers.push(peer);
  return peer;
}
after(() => peers.forEach((p) => p.close()));

async function lookup(url, hostId) {
  const client = await connect(url);
  client.send({ type: 'lookup', host_id: hostId });
  return client.next();
}

describe('registration', () => {
  let server;
  before(async () => (server = await startServer()));
  after(() => server.stop());

  test('a host that signs the nonce with its key is registered and can be found', async () => {
    const id = makeIdentity();
    const host = await connect(server.url);
    host.send(registerMessage(id));
    const challenge = await host.next();
    assert.equal(challenge.type, 'register_challenge');
    const nonce = Buffer.from(challenge.nonce, 'base64');
    assert.equal(nonce.toString('base64'), challenge.nonce);
    assert.equal(nonce.length, 32);
    host.send({ type: 'register_answer', challenge_signature: id.sign(nonce) });
    assert.equal(await host.nextRaw(), JSON.stringify({ type: 'registered', host_id: id.host_id }));

    host.send({ type: 'turn_creds' });
    assert.equal(await host.nextRaw(), '{"type":"turn_creds","urls":[],"username":"","credential":"","ttl_seconds":3600}');

    const found = await lookup(server.url, id.host_id);
    assert.equal(found.type, 'lookup_ok');
    assert.equal(found.fingerprint, id.fingerprint);
  });

  test('each challenge carries a fresh nonce', async () => {
    const id = makeIdentity();
    const nonces = new Set();
    for (let i = 0; i < 2; i++) {
      const host = await connect(server.url);
      host.send(registerMessage(id));
      nonces.add((await host.next()).nonce);
    }
    assert.equal(nonces.size, 2);
  });

  const other = makeIdentity();
  const refusals = [
    { name: 'signature over other bytes', code: 'unauthorized', answer: (id) => id.sign(Buffer.from('other')) },
    { name: 'signature by another key', code: 'unauthorized', answer: (_, nonce) => other.sign(nonce) },
    { name: 'signature not base64', code: 'unauthorized', answer: () => 'not base64' },
    { name: 'signature of 63 bytes', code: 'unauthorized', answer: () => crypto.randomBytes(63).toString('base64') },
    { name: 'host id not derived from the fingerprint', code: 'unauthorized', register: (id) => ({ host_id: (id.host_id + 1) % 1e9 }) },
    { name: 'unknown major version', code: 'version_mismatch', register: () => ({ version: { major: 2, minor: 0 } }) },
    { name: 'fingerprint of 31 bytes', code: 'bad_message', register: () => ({ fingerprint: crypto.randomBytes(31).toString('base64') }) },
    { name: 'pubkey without padding', code: 'bad_message', register: (id) => ({ pubkey: id.pubkey.replace(/=$/, '') }) },
    { name: 'host id as text', code: 'bad_message', register: (id) => ({ host_id: String(id.host_id) }) },
    { name: 'version missing', code: 'bad_message', register: () => ({ version: undefined }) },
    { name: 'frame not JSON', code: 'bad_message', raw: '{"type":"register"' },
    { name: 'frame without a type', code: 'bad_message', raw: '{"host_id":1}' },
    { name: 'binary frame', code: 'bad_message', raw: Buffer.from('{"type":"register"}') },
    { name: 'answer without register', code: 'bad_message', raw: '{"type":"register_answer","challenge_signature":""}' },
    { name: 'turn_creds before registering', code: 'unauthorized', raw: '{"type":"turn_creds"}' },
    { name: 'relay message before registering', code: 'bad_message', raw: '{"type":"answer","session":"s","sdp":""}' },
  ];
  for (const c of refusals) {
    test(`refused: ${c.name}`, async () => {
      const id = makeIdentity();
      const host = await connect(server.url);
      let reply;
      if (c.raw !== undefined) {
        host.ws.send(c.raw);
        reply = await host.next();
      } else {
        host.send(registerMessage(id, c.register?.(id)));
        reply = await host.next();
        if (c.answer || reply.type === 'register_challenge') {
          assert.equal(reply.type, 'register_challenge');
          const nonce = Buffer.from(reply.nonce, 'base64');
          host.send({ type: 'register_answer', challenge_signature: c.answer ? c.answer(id, nonce) : id.sign(nonce) });
          reply = await host.next();
        }
      }
      assert.equal(reply.type, 'error');
      assert.equal(reply.code, c.code);
      assert.equal(typeof reply.message, 'string');
      assert.deepEqual(Object.keys(reply), ['type', 'code', 'message']);
      assert.equal((await lookup(server.url, id.host_id)).type, 'not_found');
    });
  }

  test('an id held by a live host is taken until that host leaves', async () => {
    const id = makeIdentity();
    const first = await connect(server.url);
    assert.equal((await register(first, id)).type, 'registered');

    const second = await connect(server.url);
    second.send(registerMessage(id));
    const refused = await second.next();
    assert.equal(refused.type, 'error');
    assert.equal(refused.code, 'id_taken');

    first.close();
    await first.closed;
    // The server sees the close on its own schedule; wait until the id is free.
    for (let tries = 0; (await lookup(server.url, id.host_id)).type !== 'not_found'; tries++) assert.ok(tries < 200);
    assert.equal((await register(second, id)).type, 'registered');
  });
});

describe('TURN credentials', () => {
  const credential = 'secret-credential-7f3a';
  const username = 'turn-user-91c2';
  let server;
  before(async () => {
    const file = path.join(tempDir(), 'credential');
    fs.writeFileSync(file, `${credential}\n`);
    server = await startServer([
      '--turn-urls', 'turn:127.0.0.1:3478?transport=udp,turns:127.0.0.1:5349',
      '--turn-username', username,
      '--turn-credential-file', file,
      '--turn-ttl', '600',
    ]);
  });
  after(() => server.stop());

  test('are handed out as configured and never logged', async () => {
    const id = makeIdentity();
    const host = await connect(server.url);
    assert.equal((await register(host, id)).type, 'registered');
    host.send({ type: 'turn_creds' });
    assert.equal(
      await host.nextRaw(),
      JSON.stringify({
        type: 'turn_creds',
        urls: ['turn:127.0.0.1:3478?transport=udp', 'turns:127.0.0.1:5349'],
        username,
        credential,
        ttl_seconds: 600,
      }),
    );
    // A round trip after the answer so the server has logged everything about it.
    host.send({ type: 'turn_creds' });
    await host.next();
    assert.match(server.stderr(), /turn_creds/);
    assert.doesNotMatch(server.stderr(), new RegExp(`${credential}|${username}`));
  });
});
