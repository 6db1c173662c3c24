import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPrivateKey, createPublicKey, diffieHellman } from 'node:crypto';
import { generateKeyPair } from './lib/wireguard.mjs';

// The fixed DER headers of a raw X25519 key (RFC 8410).
const PKCS8_PREFIX = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');

const privateFromRaw = (b64) =>
  createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, Buffer.from(b64, 'base64')]), format: 'der', type: 'pkcs8' });
const publicFromRaw = (b64) =>
  createPublicKey({ key: Buffer.concat([SPKI_PREFIX, Buffer.from(b64, 'base64')]), format: 'der', type: 'spki' });

test('key pairs are raw 32-byte X25519 keys that belong together', () => {
  for (let i = 0; i < 20; i += 1) {
    const a = generateKeyPair();
    const b = generateKeyPair();
    for (const key of [a.privateKey, a.publicKey]) assert.equal(Buffer.from(key, 'base64').length, 32);
    // The public key is the private key's own: both sides reach the same secret.
    const ab = diffieHellman({ privateKey: privateFromRaw(a.privateKey), publicKey: publicFromRaw(b.publicKey) });
    const ba = diffieHellman({ privateKey: privateFromRaw(b.privateKey), publicKey: publicFromRaw(a.publicKey) });
    assert.deepEqual(ab, ba);
    assert.notEqual(a.privateKey, b.privateKey);
  }
});
