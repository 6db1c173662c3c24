// Real X25519 key pairs and wg-quick configuration texts, so a configuration
// from this server also works with a real userspace WireGuard peer.
import { generateKeyPairSync, randomBytes } from 'node:crypto';

// The raw keys are the last 32 bytes of the DER exports. (Node 20's JWK export of a fresh
// X25519 key can deadlock when a garbage collection runs inside it.)
export function generateKeyPair() {
  const { privateKey, publicKey } = generateKeyPairSync('x25519');
  const rawPrivate = privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(-32);
  const rawPublic = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return {
    privateKey: Buffer.from(rawPrivate).toString('base64'),
    publicKey: Buffer.from(rawPublic).toString('base64'),
  };
}

export function generatePresharedKey() {
  return randomBytes(32).toString('base64');
}

// Obfuscation values of an AmneziaWG server; the client must use the same.
export function amneziaParams(seed) {
  return {
    Jc: 4,
    Jmin: 40,
    Jmax: 70,
    S1: 52 + (seed % 30),
    S2: 113 + (seed % 40),
    H1: 1109430401 + seed,
    H2: 1452930209 + seed,
    H3: 1782935702 + seed,
    H4: 2040192837 + seed,
  };
}

// The client's configuration for one peer on one server.
export function clientConfigText(server, peer) {
  const lines = [
    '[Interface]',
    `PrivateKey = ${peer.privateKey}`,
    `Address = ${peer.ipv4}/32`,
  ];
  if (server.dns) lines.push(`DNS = ${server.dns}`);
  lines.push('MTU = 1420');
  if (server.server_type === 'amneziawg') {
    for (const [key, value] of Object.entries(server.amnezia)) lines.push(`${key} = ${value}`);
  }
  lines.push(
    '',
    '[Peer]',
    `PublicKey = ${server.keys.publicKey}`,
    `PresharedKey = ${peer.presharedKey}`,
    'AllowedIPs = 0.0.0.0/0, ::/0',
    `Endpoint = ${server.endpoint}`,
    'PersistentKeepalive = 25',
    '',
  );
  return lines.join('\n');
}

// The server side, for tests that run a real peer against a configuration.
export function serverConfigText(server, peers) {
  const lines = [
    '[Interface]',
    `PrivateKey = ${server.keys.privateKey}`,
    `ListenPort = ${server.listen_port}`,
  ];
  if (server.server_type === 'amneziawg') {
    for (const [key, value] of Object.entries(server.amnezia)) lines.push(`${key} = ${value}`);
  }
  for (const peer of peers) {
    lines.push(
      '',
      '[Peer]',
      `PublicKey = ${peer.publicKey}`,
      `PresharedKey = ${peer.presharedKey}`,
      `AllowedIPs = ${peer.ipv4}/32`,
    );
  }
  lines.push('');
  return lines.join('\n');
}
