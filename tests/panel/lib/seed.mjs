// Accounts present after every reset. The passwords are test fixtures.
import { addMessage, addNotification, addThread } from './support-store.mjs';
import { storeScreenshot } from './screenshots.mjs';
import { DEMO_JPEG_BASE64 } from './demo-image.mjs';

export const SEED_ACCOUNTS = Object.freeze({
  demo: { username: 'demo', email: 'demo@tessaline.test', password: 'demo-password-1' },
  locked: { username: 'locked', email: 'locked@tessaline.test', password: 'locked-password-1' },
  expired: { username: 'expired', email: 'expired@tessaline.test', password: 'expired-password-1' },
  free: { username: 'free', email: 'free@tessaline.test', password: 'free-password-1' },
});

export function seedAccounts(model) {
  const demo = model.createPasswordAccount({
    ...SEED_ACCOUNTS.demo,
    full_name: 'Dana Demo',
    tier: 'pro',
    days: 30,
    balance_minor: 1250,
  });
  model.createPasswordAccount({ ...SEED_ACCOUNTS.locked, tier: 'basic', days: 30, locked_seconds: 900 });
  model.createPasswordAccount({ ...SEED_ACCOUNTS.expired, tier: 'basic', days: -1 });
  model.createPasswordAccount({ ...SEED_ACCOUNTS.free, tier: 'free' });
  if (model.demo) seedDemoHistory(model, demo);
}

// Devices, a help-desk conversation and notifications for the demo account.
function seedDemoHistory(model, user) {
  const phone = model.addDevice(user, { label: 'Pixel 8 4F2A', boundDeviceId: 'demo-phone-0000-4f2a' });
  const peer = model.peerFor(phone, model.servers[0]);
  phone.active_server_id = model.servers[0].id;
  peer.last_handshake = new Date(model.now() - 20 * 60 * 1000).toISOString();
  model.addDevice(user, { label: 'MacBook Air 91C0', boundDeviceId: 'demo-laptop-0000-91c0' });

  const thread = addThread(model, user, { subject: 'Mobile chat', message: 'Hi, is streaming allowed on the Tokyo server?' });
  const question = thread.messages[0];
  question.attachments.push(storeScreenshot(model, question.id, { data_base64: DEMO_JPEG_BASE64 }));
  addMessage(model, thread, {
    message: 'Hello! Yes, every location allows streaming. Pick Tokyo on the Home screen and connect.',
    direction: 'admin',
  });

  addNotification(model, user, { title: 'Welcome', message: 'Your Pro plan is active.', read: true });
  addNotification(model, user, { title: 'New location', message: 'Toronto is now available.', type: 'news' });
}

// What a new account sees in demo mode.
export function welcomeNewAccount(model, user) {
  if (!model.demo) return;
  addNotification(model, user, { title: 'Welcome', message: 'Your free trial has started.' });
  const thread = addThread(model, user, {
    subject: 'Mobile chat',
    message: 'Welcome! Write to us here whenever you need help.',
    direction: 'admin',
  });
  thread.messages[0].seen = false;
}
