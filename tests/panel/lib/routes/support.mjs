// Help desk under /client-portal/support and notifications.
import { HttpError, notFound, unprocessable } from '../respond.mjs';
import { parseId, reply, requireObjectBody, requireUser } from '../guards.mjs';
import {
  addMessage,
  addThread,
  flatMessages,
  markSeen,
  notificationItem,
  threadItem,
  threadsOf,
  unreadCount,
} from '../support-store.mjs';
import { MAX_IMAGE_BYTES, storeScreenshot } from '../screenshots.mjs';

export function registerSupportRoutes(router) {
  router.get('/client-portal/support/messages', listMessages);
  router.post('/client-portal/support/send', send);
  router.post('/client-portal/support/:thread/reply', replyToThread);
  router.get('/client-portal/support/capabilities', (ctx) => {
    requireUser(ctx);
    return reply(200, { images: true, max_image_bytes: MAX_IMAGE_BYTES });
  });
  router.get('/client-portal/support/unread-count', (ctx) => reply(200, { unread: unreadCount(ctx.model, requireUser(ctx)) }));
  router.get('/client-portal/support/images/:message/:image', image);

  router.get('/client-portal/notifications', listNotifications);
  router.post('/client-portal/notifications/mark-all-read', markAllRead);
  router.post('/client-portal/notifications/:id/read', markRead);
}

// The web page (it sends X-Client-App) reads threads with replies; the
// desktop backend reads one flat list of messages from the same path.
function listMessages(ctx) {
  const user = requireUser(ctx);
  const threads = threadsOf(ctx.model, user);
  markSeen(ctx.model, user);
  if (ctx.headers['x-client-app']) {
    return reply(200, [...threads].reverse().map(threadItem));
  }
  return reply(200, flatMessages(threads));
}

function send(ctx) {
  const { model } = ctx;
  const user = requireUser(ctx);
  const body = requireObjectBody(ctx);
  if (typeof body.message === 'string') {
    const text = requireText(body.message);
    const subject = typeof body.subject === 'string' && body.subject.trim() ? body.subject.trim() : 'Support';
    const thread = addThread(model, user, { subject, message: text });
    attachImage(model, thread.messages[0], body.image);
    scheduleAutoReply(model, thread);
    return reply(201, threadItem(thread));
  }
  if (typeof body.text === 'string') {
    const text = requireText(body.text);
    const open = threadsOf(model, user).filter((t) => t.status !== 'closed').at(-1);
    const thread = open ?? addThread(model, user, { subject: 'Desktop chat', message: text });
    const entry = open ? addMessage(model, open, { message: text }) : thread.messages[0];
    scheduleAutoReply(model, thread);
    return reply(201, { id: entry.id, text: entry.message, from_support: false, created_at: entry.created_at });
  }
  throw unprocessable('Field "message" (or "text") must be a string');
}

function replyToThread(ctx) {
  const { model } = ctx;
  const user = requireUser(ctx);
  const id = parseId(ctx.params.thread);
  const thread = threadsOf(model, user).find((t) => t.id === id);
  if (!thread) throw notFound('Thread not found');
  if (thread.status === 'closed') throw new HttpError(409, 'This conversation is closed');
  const body = requireObjectBody(ctx);
  if (typeof body.message !== 'string') throw unprocessable('Field "message" must be a string');
  const entry = addMessage(model, thread, { message: requireText(body.message) });
  attachImage(model, entry, body.image);
  scheduleAutoReply(model, thread);
  const { seen: _seen, ...item } = entry;
  return reply(201, item);
}

function requireText(text) {
  if (text.trim() === '') throw unprocessable('Message text is required');
  if (text.length > 5000) throw unprocessable('Message text is too long');
  return text;
}

function attachImage(model, message, upload) {
  if (upload === undefined || upload === null) return;
  message.attachments.push(storeScreenshot(model, message.id, upload));
}

function scheduleAutoReply(model, thread) {
  const delay = model.config.supportAutoReplyMs;
  if (!delay) return;
  model.later(delay, () => {
    if (!model.threads.includes(thread)) return;
    addMessage(model, thread, {
      message: 'Thanks for your message! This is the demo help desk; a real agent would answer here.',
      direction: 'admin',
    });
  });
}

function image(ctx) {
  const user = requireUser(ctx);
  const messageId = parseId(ctx.params.message);
  const stored = ctx.model.images.get(ctx.params.image);
  const owned =
    stored &&
    stored.message_id === messageId &&
    threadsOf(ctx.model, user).some((t) => t.messages.some((m) => m.id === messageId));
  if (!owned) throw notFound('Screenshot not found');
  return reply(200, { media_type: 'image/jpeg', data_base64: stored.data_base64 });
}

function notificationsOf(ctx, user) {
  return ctx.model.notifications.filter((n) => n.user_id === user.id);
}

function listNotifications(ctx) {
  const user = requireUser(ctx);
  return reply(200, notificationsOf(ctx, user).slice().reverse().map(notificationItem));
}

function markRead(ctx) {
  const user = requireUser(ctx);
  const id = parseId(ctx.params.id);
  const item = notificationsOf(ctx, user).find((n) => n.id === id);
  if (!item) throw notFound('Notification not found');
  item.read = true;
  return reply(200, { ok: true });
}

function markAllRead(ctx) {
  const user = requireUser(ctx);
  let updated = 0;
  for (const item of notificationsOf(ctx, user)) {
    if (!item.read) updated += 1;
    item.read = true;
  }
  return reply(200, { ok: true, updated });
}
