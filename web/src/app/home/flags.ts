// The country-flag image set: the flags of the countries the client knows, keyed by upper-case code.
const FILES = import.meta.glob(
  '../../../node_modules/flag-icons/flags/4x3/{nl,de,fr,gb,us,it,es,pt,ie,ch,se,no,dk,fi,pl,at,be,cz,gr,jp,sg,hk,kr,au,nz,ca,br,mx,ar,za,ae,il,tr,ua,ro,ru,in,cn,th,vn,id,my,ph,tw,ee,lv,lt,hu,sk,si,hr,eu}.svg',
  { eager: true, query: '?url', import: 'default' },
) as Record<string, string>;

const FLAGS = new Map<string, string>(
  Object.entries(FILES).map(([path, url]) => [path.slice(path.lastIndexOf('/') + 1, -4).toUpperCase(), url]),
);

export function flagImage(code: string): string | null {
  return FLAGS.get(code) ?? null;
}

export function hasFlag(code: string): boolean {
  return FLAGS.has(code);
}

const COUNTRY_CODES: Record<string, string> = {
  NETHERLANDS: 'NL', GERMANY: 'DE', FRANCE: 'FR', 'UNITED KINGDOM': 'GB', ITALY: 'IT', SPAIN: 'ES',
  PORTUGAL: 'PT', IRELAND: 'IE', SWITZERLAND: 'CH', JAPAN: 'JP', SINGAPORE: 'SG', 'HONG KONG': 'HK',
  'UNITED STATES': 'US', SWEDEN: 'SE', NORWAY: 'NO', DENMARK: 'DK', FINLAND: 'FI', POLAND: 'PL',
  AUSTRIA: 'AT', BELGIUM: 'BE', 'CZECH REPUBLIC': 'CZ', GREECE: 'GR', 'SOUTH KOREA': 'KR',
  AUSTRALIA: 'AU', 'NEW ZEALAND': 'NZ', CANADA: 'CA', BRAZIL: 'BR', MEXICO: 'MX', ARGENTINA: 'AR',
  'SOUTH AFRICA': 'ZA', 'UNITED ARAB EMIRATES': 'AE', ISRAEL: 'IL', TURKEY: 'TR', UKRAINE: 'UA',
  ROMANIA: 'RO', RUSSIA: 'RU', INDIA: 'IN', CHINA: 'CN', THAILAND: 'TH', VIETNAM: 'VN', INDONESIA: 'ID',
  MALAYSIA: 'MY', PHILIPPINES: 'PH', TAIWAN: 'TW', ESTONIA: 'EE', LATVIA: 'LV', LITHUANIA: 'LT',
  HUNGARY: 'HU', SLOVAKIA: 'SK', SLOVENIA: 'SI', CROATIA: 'HR',
  BRITAIN: 'GB', 'GREAT BRITAIN': 'GB', ENGLAND: 'GB', HONGKONG: 'HK', 'UNITED STATES OF AMERICA': 'US',
  USA: 'US', AMERICA: 'US', CZECHIA: 'CZ', 'REPUBLIC OF KOREA': 'KR', KOREA: 'KR', UAE: 'AE',
  TÜRKIYE: 'TR', 'RUSSIAN FEDERATION': 'RU', 'VIET NAM': 'VN',
};

const REGION_PREFIXES = ['APAC', 'EMEA', 'EU', 'NA', 'SA', 'AS', 'AF', 'OC', 'ME'];

function codeOf(text: string, known: (code: string) => boolean): string | null {
  if (/^USA/.test(text) || /^US($|[^A-Z])/.test(text)) return 'US';
  if (text.startsWith('UK') || text === 'EN') return 'GB';
  if (known(text)) return text;
  if (COUNTRY_CODES[text]) return COUNTRY_CODES[text];
  const compact = text.replace(/[^A-Z0-9]/g, '');
  const prefix = REGION_PREFIXES.find((p) => compact.startsWith(p));
  if (prefix) {
    const rest = compact.slice(prefix.length);
    if (known(rest)) return rest;
    if (known(rest.slice(0, 2))) return rest.slice(0, 2);
  }
  for (const run of text.match(/[A-Z]+/g) ?? []) {
    if (run === 'USA') return 'US';
    if (run === 'UK') return 'GB';
    if (run.length === 2 && known(run) && !REGION_PREFIXES.includes(run)) return run;
  }
  return null;
}

// The flag to show for a region's code and country; may name a code without an image.
export function resolveFlagCode(code: string | null | undefined, country: string | null | undefined, known = hasFlag): string {
  const countryText = (country ?? '').trim().toUpperCase();
  if (COUNTRY_CODES[countryText]) return COUNTRY_CODES[countryText];
  for (const value of [code, country]) {
    const t = (value ?? '').trim().toUpperCase();
    if (!t) continue;
    const found = codeOf(t, known);
    if (found) return found;
  }
  return (code || country || '').toUpperCase();
}
