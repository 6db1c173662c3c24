// Guesses a server's country from its free-form texts (location, display name, name).
export const countryNames: ReadonlyArray<readonly [string, string]> = [
  ['NL', 'Netherlands'], ['DE', 'Germany'], ['FR', 'France'], ['GB', 'United Kingdom'],
  ['US', 'United States'], ['IT', 'Italy'], ['ES', 'Spain'], ['PT', 'Portugal'], ['IE', 'Ireland'],
  ['CH', 'Switzerland'], ['SE', 'Sweden'], ['NO', 'Norway'], ['DK', 'Denmark'], ['FI', 'Finland'],
  ['PL', 'Poland'], ['AT', 'Austria'], ['BE', 'Belgium'], ['CZ', 'Czech Republic'], ['GR', 'Greece'],
  ['JP', 'Japan'], ['SG', 'Singapore'], ['HK', 'Hong Kong'], ['KR', 'South Korea'], ['AU', 'Australia'],
  ['NZ', 'New Zealand'], ['CA', 'Canada'], ['BR', 'Brazil'], ['MX', 'Mexico'], ['AR', 'Argentina'],
  ['ZA', 'South Africa'], ['AE', 'United Arab Emirates'], ['IL', 'Israel'], ['TR', 'Turkey'],
  ['UA', 'Ukraine'], ['RO', 'Romania'], ['RU', 'Russia'], ['IN', 'India'], ['CN', 'China'],
  ['TH', 'Thailand'], ['VN', 'Vietnam'], ['ID', 'Indonesia'], ['MY', 'Malaysia'], ['PH', 'Philippines'],
  ['TW', 'Taiwan'], ['EE', 'Estonia'], ['LV', 'Latvia'], ['LT', 'Lithuania'], ['HU', 'Hungary'],
  ['SK', 'Slovakia'], ['SI', 'Slovenia'], ['HR', 'Croatia'],
];

export const multiWordCityCountries: ReadonlyArray<readonly [string, string]> = [
  ['NEW YORK', 'US'], ['LOS ANGELES', 'US'], ['SAN FRANCISCO', 'US'], ['HONG KONG', 'HK'],
  ['KUALA LUMPUR', 'MY'], ['HO CHI MINH', 'VN'], ['SAO PAULO', 'BR'], ['MEXICO CITY', 'MX'],
  ['BUENOS AIRES', 'AR'], ['CAPE TOWN', 'ZA'], ['TEL AVIV', 'IL'], ['NEW DELHI', 'IN'],
];

export const cityCountries: ReadonlyArray<readonly [string, string]> = [
  ['AMSTERDAM', 'NL'], ['ROTTERDAM', 'NL'], ['PARIS', 'FR'], ['MARSEILLE', 'FR'], ['FRANKFURT', 'DE'],
  ['BERLIN', 'DE'], ['MUNICH', 'DE'], ['NUREMBERG', 'DE'], ['LONDON', 'GB'], ['MANCHESTER', 'GB'],
  ['DUBLIN', 'IE'], ['ZURICH', 'CH'], ['GENEVA', 'CH'], ['ROME', 'IT'], ['MILAN', 'IT'], ['MADRID', 'ES'],
  ['BARCELONA', 'ES'], ['LISBON', 'PT'], ['STOCKHOLM', 'SE'], ['OSLO', 'NO'], ['COPENHAGEN', 'DK'],
  ['HELSINKI', 'FI'], ['WARSAW', 'PL'], ['VIENNA', 'AT'], ['BRUSSELS', 'BE'], ['PRAGUE', 'CZ'],
  ['ATHENS', 'GR'], ['BUCHAREST', 'RO'], ['ISTANBUL', 'TR'], ['KYIV', 'UA'], ['KIEV', 'UA'],
  ['MOSCOW', 'RU'], ['TOKYO', 'JP'], ['OSAKA', 'JP'], ['SEOUL', 'KR'], ['BANGKOK', 'TH'], ['HANOI', 'VN'],
  ['JAKARTA', 'ID'], ['MANILA', 'PH'], ['TAIPEI', 'TW'], ['TALLINN', 'EE'], ['RIGA', 'LV'],
  ['VILNIUS', 'LT'], ['BUDAPEST', 'HU'], ['BRATISLAVA', 'SK'], ['LJUBLJANA', 'SI'], ['ZAGREB', 'HR'],
  ['SYDNEY', 'AU'], ['MELBOURNE', 'AU'], ['AUCKLAND', 'NZ'], ['TORONTO', 'CA'], ['MONTREAL', 'CA'],
  ['VANCOUVER', 'CA'], ['ASHBURN', 'US'], ['CHICAGO', 'US'], ['DALLAS', 'US'], ['MIAMI', 'US'],
  ['SEATTLE', 'US'], ['JOHANNESBURG', 'ZA'], ['DUBAI', 'AE'],
];

export const continentPrefixes: ReadonlyArray<string> = ['EU', 'NA', 'SA', 'AS', 'AF', 'OC', 'ME', 'APAC', 'EMEA'];

export interface DetectedCountry {
  code: string;
  name: string;
}

const NAME_OF = new Map(countryNames.map(([code, name]) => [code, name]));
const CITY_OF = new Map(cityCountries);
// Longest first; the sort is stable, so equal lengths keep the table order.
const NAMES_LONGEST_FIRST = [...countryNames].sort((a, b) => b[1].length - a[1].length);

const USA_PREFIX = /^USA(\b|[-_])/;
const UK_PREFIX = /^(UK|GB)(\b|[-_])/;

function codeOfText(text: string): string | null {
  const full = text.toUpperCase().trim();
  const letters = full.replace(/[^A-Z]+/g, ' ').trim();
  const padded = ` ${letters} `;
  if (USA_PREFIX.test(full) || padded.includes(' UNITED STATES ')) return 'US';
  if (UK_PREFIX.test(full) || padded.includes(' UNITED KINGDOM ')) return 'GB';
  if (NAME_OF.has(full)) return full;
  const words = letters ? letters.split(' ') : [];
  const candidate = words.length >= 2 && continentPrefixes.includes(words[0]) ? words[1] : words[0];
  if (candidate && candidate.length === 2 && NAME_OF.has(candidate)) return candidate;
  for (const [code, name] of NAMES_LONGEST_FIRST) {
    if (padded.includes(` ${name.toUpperCase()} `)) return code;
  }
  if (padded.includes(' UAE ')) return 'AE';
  for (const [city, code] of multiWordCityCountries) {
    if (padded.includes(` ${city} `)) return code;
  }
  for (const word of words) {
    const code = CITY_OF.get(word);
    if (code) return code;
  }
  return null;
}

export function detectCountry(...texts: Array<string | null | undefined>): DetectedCountry | null {
  for (const text of texts) {
    if (!text) continue;
    const code = codeOfText(text);
    if (code) return { code, name: NAME_OF.get(code) ?? code };
  }
  return null;
}
