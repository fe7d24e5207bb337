// Wire-level helpers: strict base64, host id derivation, Ed25519 checks, frame parsing.
import crypto from 'node:crypto';

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Buffer.from(..., 'base64') accepts almost anything; hosts must send canonical padded base64.
export function decodeBase64(text) {
  if (typeof text !== 'string' || !BASE64.test(text)) return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

export function hostIdFromFingerprint(fingerprint) {
  return fingerprint.readUInt32BE(0) % 1_000_000_000;
}

// DER SubjectPublicKeyInfo header for a raw 32-byte Ed25519 key.
const ED25519_SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');

export function verifyEd25519(rawPublicKey, message, signature) {
  try {
    const key = crypto.createPublicKey({
      key: Buffer.concat([ED25519_SPKI_PREFIX, rawPublicKey]),
      format: 'der',
      type: 'spki',
    });
    return crypto.verify(null, message, key, signature);
  } catch {
    return false;
  }
}

export function isU32(value) {
  return Number.isInteger(value) && value >= 0 && value <= 0xffffffff;
}

function isU16(value) {
  return Number.isInteger(value) && value >= 0 && value <= 0xffff;
}

export function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// One text frame -> a message object with a string "type", or an error text.
export function parseFrame(data, isBinary) {
  if (isBinary) return { error: 'binary frames are not accepted' };
  let message;
  try {
    message = JSON.parse(data.toString('utf8'));
  } catch (err) {
    return { error: `not JSON: ${err.message}` };
  }
  if (!isObject(message)) return { error: 'a message must be a JSON object' };
  if (typeof message.type !== 'string') return { error: 'missing or non-string "type"' };
  return { message };
}

// Checks a register message; returns { register } or { code, error }.
export function checkRegister(m) {
  if (!isU32(m.host_id)) return { code: 'bad_message', error: 'host_id must be an unsigned 32-bit integer' };
  const fingerprint = decodeBase64(m.fingerprint);
  if (!fingerprint || fingerprint.length !== 32)
    return { code: 'bad_message', error: 'fingerprint must be 32 bytes in padded base64' };
  const pubkey = decodeBase64(m.pubkey);
  if (!pubkey || pubkey.length !== 32) return { code: 'bad_message', error: 'pubkey must be 32 bytes in padded base64' };
  const v = m.version;
  if (!isObject(v) || !isU16(v.major) || !isU16(v.minor))
    return { code: 'bad_message', error: 'version must be an object with u16 major and minor' };
  if (v.major !== 1) return { code: 'version_mismatch', error: `protocol major version ${v.major} is not supported` };
  return {
    register: {
      host_id: m.host_id,
      fingerprint: m.fingerprint,
      fingerprint_bytes: fingerprint,
      pubkey,
      version: { major: v.major, minor: v.minor },
    },
  };
}

// Returns the names of `fields` whose values in `m` are not strings.
export function nonStringFields(m, fields) {
  return fields.filter((f) => typeof m[f] !== 'string');
}
