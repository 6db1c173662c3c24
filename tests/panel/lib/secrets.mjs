// Hashing and random values for passwords, tokens, device keys and recovery
// codes. Secrets are kept as hashes in the model, as a real panel would.
import { createHash, randomBytes, randomInt, scryptSync, timingSafeEqual } from 'node:crypto';

export function hashPassword(password) {
  const salt = randomBytes(16);
  // A low cost: this is a test server and tests create many accounts.
  const hash = scryptSync(password, salt, 32, { N: 1024 });
  return `${salt.toString('hex')}:${hash.toString('hex')}`;
}

export function verifyPassword(password, stored) {
  if (typeof password !== 'string' || !stored) return false;
  const [saltHex, hashHex] = stored.split(':');
  const expected = Buffer.from(hashHex, 'hex');
  const actual = scryptSync(password, Buffer.from(saltHex, 'hex'), 32, { N: 1024 });
  return timingSafeEqual(expected, actual);
}

export function digest(text) {
  return createHash('sha256').update(String(text)).digest('hex');
}

export function sameDigest(text, storedDigest) {
  if (typeof text !== 'string' || !storedDigest) return false;
  return timingSafeEqual(Buffer.from(digest(text), 'hex'), Buffer.from(storedDigest, 'hex'));
}

export function newToken() {
  return randomBytes(24).toString('base64url');
}

export function newDeviceKey() {
  return `dk_${randomBytes(24).toString('base64url')}`;
}

const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

// Six groups of four: 29 characters, well above the 24 the app asks for.
export function newRecoveryCode() {
  const groups = [];
  for (let g = 0; g < 6; g += 1) {
    let group = '';
    for (let i = 0; i < 4; i += 1) group += CODE_ALPHABET[randomInt(CODE_ALPHABET.length)];
    groups.push(group);
  }
  return groups.join('-');
}

// Recovery codes are compared without case and surrounding blanks.
export function normaliseRecoveryCode(code) {
  return typeof code === 'string' ? code.trim().toUpperCase() : '';
}

export function randomHex(bytes) {
  return randomBytes(bytes).toString('hex');
}

const ADJECTIVES = ['Quiet', 'Amber', 'Swift', 'Silver', 'Bright', 'Calm', 'Bold', 'Misty'];
const ANIMALS = ['Falcon', 'Otter', 'Lynx', 'Heron', 'Fox', 'Badger', 'Wren', 'Marten'];

export function publicAccountName() {
  return `${ADJECTIVES[randomInt(ADJECTIVES.length)]} ${ANIMALS[randomInt(ANIMALS.length)]} ${randomInt(1000, 10000)}`;
}
