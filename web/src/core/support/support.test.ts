import { afterEach, describe, expect, it, vi } from 'vitest';
import { formatUnreadBadge, createUnreadPoller } from '../supportUnread';
import { chooseThread, isImageBase64, MAX_IMAGE_BASE64, sanitiseAttachments } from './records';
import { forgetSupportThread } from './api';
import { keepSupportDraft, takeSupportDraft, watchSupportDraft } from './draft';
import { freshCore, INSTALL_ID, MemoryStorage } from '../../test/fakes';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('formatUnreadBadge', () => {
  it.each([
    [0, '0'],
    [3.7, '3'],
    [99, '99'],
    [100, '99+'],
    [150, '99+'],
    [-4, '0'],
    [NaN, '0'],
    [Infinity, '0'],
    ['5', '0'],
  ])('%j → %s', (count, badge) => {
    expect(formatUnreadBadge(count)).toBe(badge);
  });
});

describe('createUnreadPoller', () => {
  it('reads one at a time, drops a timed-out read and nothing after stop', async () => {
    vi.useFakeTimers();
    const values: number[] = [];
    const resolvers: Array<(n: number) => void> = [];
    const signals: AbortSignal[] = [];
    const poller = createUnreadPoller(
      (signal) => {
        signals.push(signal);
        return new Promise<number>((resolve) => resolvers.push(resolve));
      },
      (n) => values.push(n),
      8000,
    );
    poller.refresh();
    poller.refresh();
    expect(resolvers).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(8000);
    expect(signals[0].aborted).toBe(true);
    resolvers[0](5);
    await vi.advanceTimersByTimeAsync(0);
    expect(values).toEqual([]);
    poller.refresh();
    resolvers[1](7);
    await vi.advanceTimersByTimeAsync(0);
    expect(values).toEqual([7]);
    poller.refresh();
    poller.stop();
    expect(signals[2].aborted).toBe(true);
    resolvers[2](9);
    poller.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(values).toEqual([7]);
    expect(resolvers).toHaveLength(3);
  });
});

describe('attachments and image limits', () => {
  const good = { id: 'a'.repeat(32), media_type: 'image/jpeg', bytes: 716800, width: 2048, height: 1, extra: 'x' };
  it.each([
    ['kept, extra fields dropped', good, true],
    ['upper-case hex id', { ...good, id: 'A'.repeat(32) }, false],
    ['png', { ...good, media_type: 'image/png' }, false],
    ['zero bytes', { ...good, bytes: 0 }, false],
    ['too many bytes', { ...good, bytes: 716801 }, false],
    ['width 4096', { ...good, width: 4096 }, false],
    ['fractional height', { ...good, height: 1.5 }, false],
  ])('%s', (_name, attachment, kept) => {
    const { extra: _extra, ...clean } = good;
    expect(sanitiseAttachments([attachment])).toEqual(kept ? [clean] : []);
  });

  it('base64 of at most 955,736 characters', () => {
    expect(sanitiseAttachments('nope')).toEqual([]);
    expect(isImageBase64('A'.repeat(MAX_IMAGE_BASE64 - 2) + '==')).toBe(true);
    expect(isImageBase64('A'.repeat(MAX_IMAGE_BASE64 + 1))).toBe(false);
    expect(isImageBase64('AB-_')).toBe(false);
    expect(isImageBase64('AB===')).toBe(false);
  });

  it('chooses the open Mobile chat, else an open thread, else the first', () => {
    const t = (id: number, status: string, subject: string) => ({ id, status, subject });
    expect(chooseThread([t(1, 'closed', 'Mobile chat'), t(2, 'open', 'Other'), t(3, 'open', 'Mobile chat')])?.id).toBe(3);
    expect(chooseThread([t(1, 'closed', 'Mobile chat'), t(2, 'open', 'Other')])?.id).toBe(2);
    expect(chooseThread([t(1, 'closed', 'A'), t(2, 'closed', 'B')])?.id).toBe(1);
  });
});

describe('sending', () => {
  it('replies to an open thread, starts a new one after a closed one, and refuses bad screenshots first', async () => {
    const { core, fake, storage } = await freshCore();
    await storage.setItem('zvk.token', 'tok');
    const open = [{ id: 4, status: 'open', subject: 'Other', message: 'hi', direction: 'user', replies: [{ id: 9, message: 'yo', direction: 'admin' }] }];
    fake.reply('GET /client-portal/support/messages', { status: 200, body: open });
    fake.reply('POST /client-portal/support/4/reply', { status: 201, body: {} });
    fake.reply('POST /client-portal/support/send', { status: 201, body: {} });
    const thread = await core.fetchSupportThread();
    expect(thread?.msgs.map((m) => [m.id, m.fromMe])).toEqual([[4, true], [9, false]]);
    await core.postSupportMessage(thread, 'again');
    expect(fake.requests.at(-2)!.body).toEqual({ message: 'again' });
    await core.postSupportMessage({ ...thread!, status: 'closed' }, 'new', { data_base64: 'QUJD' });
    expect(fake.requests.at(-2)!.body).toEqual({ subject: 'Mobile chat', message: 'new', image: { data_base64: 'QUJD' } });
    const sent = fake.requests.length;
    await expect(core.postSupportMessage(thread, 'x', { data_base64: 'not base64!' })).rejects.toThrow(
      'Screenshot is too large or invalid. Please choose a smaller image.',
    );
    expect(fake.requests.length).toBe(sent);
    fake.reply('GET /client-portal/support/capabilities', { status: 200, body: { images: true, max_image_bytes: 1048576 } });
    expect(await core.fetchSupportCapabilities()).toEqual({ images: false });
    fake.reply('GET /client-portal/support/unread-count', { status: 200, body: { unread: -1 } });
    await expect(core.fetchSupportUnreadCount()).rejects.toThrow('Invalid support unread count');
  });

  it('an unread count read across an account change is not taken', async () => {
    const storage = new MemoryStorage({ 'zvk.token': 'first' });
    const { core, fake } = await freshCore({ storage });
    core.setDeviceIdProvider(async () => INSTALL_ID);
    fake.reply('GET /client-portal/support/unread-count', async () => {
      // another account signs in while the read is on its way
      storage.values.set('zvk.token', 'second');
      return new Response(JSON.stringify({ unread: 3 }), { status: 200 });
    });
    await expect(core.fetchSupportUnreadCount()).rejects.toThrow('Session changed');
    expect(fake.requests[0].headers.authorization).toBe('Bearer first');
  });
});

describe('a kept help-desk draft', () => {
  const draft = { account: '7', text: 'Hello', image: null, error: 'Message was not sent. Check your connection and try again.' };

  it('comes back once, and only to the account that wrote it', () => {
    keepSupportDraft(draft);
    expect(takeSupportDraft('8')).toBeNull();
    expect(takeSupportDraft('7')).toEqual(draft);
    expect(takeSupportDraft('7')).toBeNull();
  });

  it('is dropped at sign-out and tells a shown screen when it is kept', () => {
    const seen: string[] = [];
    const stop = watchSupportDraft(() => seen.push('kept'));
    keepSupportDraft(draft);
    stop();
    keepSupportDraft(draft);
    expect(seen).toEqual(['kept']);
    forgetSupportThread();
    expect(takeSupportDraft('7')).toBeNull();
  });
});
