// Helpers for the walks through the signed-in screens.
import { until } from './harness.mjs';

// The signed-in user's id, once the profile has been cached.
export async function signedInUserId(host) {
  const text = await until(() => host.store.get('zvk.user.v2'), { what: 'the cached profile' });
  return String(JSON.parse(text).id);
}

// Opens a screen from Home: directly, or through Home's menu when it has one.
export async function openFromHome(page, screen) {
  await page.locator('.home').waitFor();
  const direct = {
    settings: /^Settings$/,
    plans: /^(Plans|Open plan details.*)$/,
    help: /^(Help Desk|Open Help Desk chat.*)$/,
  }[screen];
  const menu = page.getByRole('button', { name: 'Open menu' });
  const button = page.getByRole('button', { name: direct }).first();
  if (screen === 'settings' && (await menu.count())) {
    await menu.click();
    await page.getByRole('button', { name: 'Settings' }).click();
    return;
  }
  await button.click();
}

// Width and height from a JPEG's start-of-frame marker.
export function jpegSize(buffer) {
  let i = 2;
  while (i < buffer.length) {
    if (buffer[i] !== 0xff) throw new Error('not a JPEG');
    const marker = buffer[i + 1];
    const length = buffer.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc3) {
      return { height: buffer.readUInt16BE(i + 5), width: buffer.readUInt16BE(i + 7) };
    }
    i += 2 + length;
  }
  throw new Error('no frame in JPEG');
}
