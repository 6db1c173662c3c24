// The choices of the Settings screen, in the order they are offered.
export const PROTOCOL_OPTIONS = [
  { key: 'auto', label: 'Automatic', short: 'AUTO', description: 'App picks the best protocol per region.' },
  { key: 'wg', label: 'WireGuard', short: 'WG', description: 'Modern, fast, lean. Best speed and battery life.' },
  {
    key: 'awg',
    label: 'AmneziaWG',
    short: 'AWG',
    description: 'Obfuscated WireGuard. Disguises VPN traffic as HTTPS — use in restricted networks.',
  },
] as const;

export const DNS_OPTIONS = [
  { key: 'cloudflare', label: 'Cloudflare', description: 'Privacy-first' },
  { key: 'google', label: 'Google', description: 'Widely available' },
  { key: 'quad9', label: 'Quad9', description: 'Blocks malicious hosts' },
  { key: 'adguard', label: 'AdGuard DNS', description: 'Blocks ads + trackers' },
  { key: 'server', label: 'Server DNS', description: 'Use the DNS the AWG server pushed (best for residential servers)' },
  { key: 'system', label: 'System default', description: "Use your network's DNS" },
] as const;

export function protocolShort(value: unknown): string {
  return PROTOCOL_OPTIONS.find((o) => o.key === value)?.short ?? String(value);
}

export function dnsLabel(value: unknown): string {
  return DNS_OPTIONS.find((o) => o.key === value)?.label ?? String(value);
}
