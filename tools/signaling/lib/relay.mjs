// The live server: host registration, TURN credentials, lookups and session relay.
import crypto from 'node:crypto';
import WebSocket from 'ws';
import {
  checkRegister,
  decodeBase64,
  hostIdFromFingerprint,
  isU32,
  nonStringFields,
  parseFrame,
  verifyEd25519,
} from './wire.mjs';

const NONCE_BYTES = 32;

export class Relay {
  constructor({ turn, log }) {
    this.turn = turn;
    this.log = log;
    this.hosts = new Map(); // host id -> Peer
    this.sessions = new Map(); // session id -> { id, host, client, offered }
    this.nextPeer = 1;
  }

  attach(ws, req) {
    const peer = new Peer(this, ws, this.nextPeer++);
    this.log(`peer ${peer.n} connected from port ${req.socket.remotePort}`);
    ws.on('message', (data, isBinary) => peer.onFrame(data, isBinary));
    ws.on('close', (code) => peer.onClose(code));
    ws.on('error', (err) => this.log(`peer ${peer.n} socket error: ${err.message}`));
  }

  liveHost(hostId) {
    const peer = this.hosts.get(hostId);
    return peer && peer.ws.readyState === WebSocket.OPEN ? peer : undefined;
  }

  endSession(session) {
    this.sessions.delete(session.id);
    session.host.sessions.delete(session.id);
    session.client.sessions.delete(session.id);
  }
}

class Peer {
  constructor(relay, ws, n) {
    this.relay = relay;
    this.ws = ws;
    this.n = n;
    this.role = 'new'; // new -> challenged -> host, or new -> client
    this.pending = null; // register data while the challenge is out
    this.host = null; // register data once registered
    this.sessions = new Set();
  }

  log(text) {
    this.relay.log(`peer ${this.n}: ${text}`);
  }

  send(message) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  fail(code, message) {
    this.log(`error ${code}: ${message}`);
    this.send({ type: 'error', code, message });
  }

  onFrame(data, isBinary) {
    const { message, error } = parseFrame(data, isBinary);
    if (error) return this.fail('bad_message', error);
    const handler = HANDLERS[this.role][message.type];
    if (handler) return handler.call(this, message);
    if (message.type === 'turn_creds') return this.fail('unauthorized', 'turn_creds needs a registered host');
    this.fail('bad_message', `unexpected "${message.type}" from a ${this.role} connection`);
  }

  onRegister(m) {
    const { register, code, error } = checkRegister(m);
    if (error) return this.fail(code, error);
    if (this.relay.liveHost(register.host_id)) return this.fail('id_taken', `host id ${register.host_id} is in use`);
    register.nonce = crypto.randomBytes(NONCE_BYTES);
    this.pending = register;
    this.role = 'challenged';
    this.send({ type: 'register_challenge', nonce: register.nonce.toString('base64') });
  }

  onRegisterAnswer(m) {
    const reg = this.pending;
    this.pending = null;
    this.role = 'new';
    const signature = decodeBase64(m.challenge_signature);
    if (!signature || signature.length !== 64) return this.fail('unauthorized', 'challenge_signature must be 64 bytes in padded base64');
    if (!verifyEd25519(reg.pubkey, reg.nonce, signature)) return this.fail('unauthorized', 'challenge signature does not verify');
    if (hostIdFromFingerprint(reg.fingerprint_bytes) !== reg.host_id)
      return this.fail('unauthorized', `host id ${reg.host_id} does not belong to the fingerprint`);
    // Another host may have registered this id while the challenge was out.
    if (this.relay.liveHost(reg.host_id)) return this.fail('id_taken', `host id ${reg.host_id} is in use`);
    this.host = reg;
    this.role = 'host';
    this.relay.hosts.set(reg.host_id, this);
    this.log(`registered host ${reg.host_id}`);
    this.send({ type: 'registered', host_id: reg.host_id });
  }

  onTurnCreds() {
    const t = this.relay.turn;
    this.log(`turn_creds sent with ${t.urls.length} url(s)`);
    this.send({ type: 'turn_creds', urls: t.urls, username: t.username, credential: t.credential, ttl_seconds: t.ttl_seconds });
  }

  onLookup(m) {
    if (!isU32(m.host_id)) return this.fail('bad_message', 'host_id must be an unsigned 32-bit integer');
    this.role = 'client';
    const host = this.relay.liveHost(m.host_id);
    if (!host) {
      this.log(`lookup ${m.host_id}: not found`);
      return this.send({ type: 'not_found', host_id: m.host_id });
    }
    const session = { id: crypto.randomUUID(), host, client: this, offered: false };
    this.relay.sessions.set(session.id, session);
    host.sessions.add(session.id);
    this.sessions.add(session.id);
    this.log(`lookup ${m.host_id}: session ${session.id}`);
    const h = host.host;
    this.send({ type: 'lookup_ok', host_id: h.host_id, fingerprint: h.fingerprint, version: h.version, session: session.id });
  }

  // A message from one end of a session, relayed to the other end unchanged in form.
  onSessionMessage(m, fields) {
    const bad = nonStringFields(m, ['session', ...fields]);
    if (bad.length) return this.fail('bad_message', `${m.type}: ${bad.join(', ')} must be a string`);
    const session = this.relay.sessions.get(m.session);
    const fromHost = this.role === 'host';
    if (!session || (fromHost ? session.host : session.client) !== this) {
      // A host's late ice or bye after the session ended is normal; a client gets told.
      if (fromHost) return this.log(`${m.type} for unknown session ${JSON.stringify(m.session)} dropped`);
      return this.fail('bad_message', `unknown session ${JSON.stringify(m.session)}`);
    }
    const out = { type: m.type, session: m.session };
    for (const f of fields) out[f] = m[f];
    const to = fromHost ? session.client : session.host;
    if (m.type === 'offer') session.offered = true;
    this.log(`${m.type} ${fromHost ? 'host -> client' : 'client -> host'} session ${session.id}`);
    to.send(out);
    if (m.type === 'bye') this.relay.endSession(session);
  }

  onClose(code) {
    this.log(`closed (${code})`);
    if (this.role === 'host' && this.relay.hosts.get(this.host.host_id) === this) this.relay.hosts.delete(this.host.host_id);
    for (const id of [...this.sessions]) {
      const session = this.relay.sessions.get(id);
      if (!session) continue;
      // Tell the other end; a host hears of a session only once it got the offer.
      if (this === session.host) session.client.send({ type: 'bye', session: id });
      else if (session.offered) session.host.send({ type: 'bye', session: id });
      this.relay.endSession(session);
    }
  }
}

const P = Peer.prototype;
const relayed = (fields) =>
  function (m) {
    return this.onSessionMessage(m, fields);
  };
// What each kind of connection may send; anything else is refused.
const HANDLERS = {
  new: { register: P.onRegister, lookup: P.onLookup },
  challenged: { register_answer: P.onRegisterAnswer },
  host: { turn_creds: P.onTurnCreds, answer: relayed(['sdp']), ice: relayed(['candidate']), bye: relayed([]) },
  client: { lookup: P.onLookup, offer: relayed(['sdp']), ice: relayed(['candidate']), bye: relayed([]) },
};
