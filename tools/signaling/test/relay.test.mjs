import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Peer, makeIdentity, register, startServer } from './helpers.mjs';

describe('relay between a client and a host', () => {
  let server;
  const peers = [];
  async function connect() {
    const peer = await Peer.connect(server.url);
    peers.push(peer);
    return peer;
  }
  async function registeredHost() {
    const id = makeIdentity();
    const host = await connect();
    assert.equal((await register(host, id)).type, 'registered');
    return { id, host };
  }
  async function openSession(hostId) {
    const client = await connect();
    client.send({ type: 'lookup', host_id: hostId });
    const found = await client.next();
    assert.equal(found.type, 'lookup_ok');
    return { client, session: found.session };
  }

  before(async () => (server = await startServer()));
  after(() => {
    peers.forEach((p) => p.close());
    server.stop();
  });

  test('lookup answers with the host and a fresh session, or not_found', async () => {
    const { id } = await registeredHost();
    const client = await connect();
    client.send({ type: 'lookup', host_id: id.host_id });
    const first = await client.next();
    client.send({ type: 'lookup', host_id: id.host_id });
    const second = await client.next();
    for (const found of [first, second]) {
      assert.deepEqual(Object.keys(found), ['type', 'host_id', 'fingerprint', 'version', 'session']);
      assert.deepEqual({ ...found, session: undefined }, {
        type: 'lookup_ok',
        host_id: id.host_id,
        fingerprint: id.fingerprint,
        version: { major: 1, minor: 0 },
        session: undefined,
      });
      assert.equal(typeof found.session, 'string');
    }
    assert.notEqual(first.session, second.session);

    client.send({ type: 'lookup', host_id: 4294967295 });
    assert.equal(await client.nextRaw(), '{"type":"not_found","host_id":4294967295}');
  });

  test('offer, answer, ice and bye travel between the two ends of a session', async () => {
    const { id, host } = await registeredHost();
    const { client, session } = await openSession(id.host_id);
    const sdp = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns="quoted" \\ slash/\r\n';
    const candidate = 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host';
    const hops = [
      { from: client, to: host, message: { type: 'offer', session, sdp } },
      { from: host, to: client, message: { type: 'answer', session, sdp } },
      { from: host, to: client, message: { type: 'ice', session, candidate } },
      { from: client, to: host, message: { type: 'ice', session, candidate: `${candidate} raddr 0.0.0.0 rport 9` } },
      { from: host, to: client, message: { type: 'bye', session } },
    ];
    for (const { from, to, message } of hops) {
      // Extra members are not passed on; the relayed form is exactly the message's own.
      from.send({ ...message, extra: [1, { x: 2 }] });
      assert.equal(await to.nextRaw(), JSON.stringify(message));
    }
    // The host's bye ended the session for the client too.
    client.send({ type: 'ice', session, candidate });
    const refused = await client.next();
    assert.equal(refused.code, 'bad_message');
  });

  test('a bye from the client reaches the host and ends the session', async () => {
    const { id, host } = await registeredHost();
    const { client, session } = await openSession(id.host_id);
    client.send({ type: 'offer', session, sdp: 'v=0' });
    await host.next();
    client.send({ type: 'bye', session });
    assert.equal(await host.nextRaw(), JSON.stringify({ type: 'bye', session }));
    client.send({ type: 'offer', session, sdp: 'v=0' });
    assert.equal((await client.next()).code, 'bad_message');
  });

  test('when one end goes away the other gets a bye', async () => {
    const { id, host } = await registeredHost();
    const a = await openSession(id.host_id);
    a.client.send({ type: 'offer', session: a.session, sdp: 'v=0' });
    assert.equal((await host.next()).type, 'offer');
    a.client.close();
    assert.equal(await host.nextRaw(), JSON.stringify({ type: 'bye', session: a.session }));

    const b = await openSession(id.host_id);
    host.close();
    assert.equal(await b.client.nextRaw(), JSON.stringify({ type: 'bye', session: b.session }));
  });

  test('a client cannot speak for a session it does not hold', async () => {
    const { id } = await registeredHost();
    const { session } = await openSession(id.host_id);
    const stranger = await connect();
    stranger.send({ type: 'lookup', host_id: 1 });
    await stranger.next();
    const cases = [
      { type: 'offer', session, sdp: 'v=0' },
      { type: 'ice', session: 'no-such-session', candidate: '' },
      { type: 'offer', session, sdp: 7 },
      { type: 'answer', session, sdp: 'v=0' },
      { type: 'register', host_id: 1 },
    ];
    for (const message of cases) {
      stranger.send(message);
      const reply = await stranger.next();
      assert.equal(reply.type, 'error', JSON.stringify(message));
      assert.equal(reply.code, 'bad_message', JSON.stringify(message));
    }
  });
});
