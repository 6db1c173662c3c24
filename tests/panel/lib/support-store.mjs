// Help-desk threads and notifications kept in the model.

export function addThread(model, user, { subject, message, direction = 'user', attachments = [] }) {
  const id = model.nextId('message', 7001);
  const thread = {
    id,
    user_id: user.id,
    subject,
    status: 'open',
    messages: [newMessage(model, id, message, direction, attachments)],
  };
  model.threads.push(thread);
  return thread;
}

export function addMessage(model, thread, { message, direction = 'user', attachments = [] }) {
  const entry = newMessage(model, model.nextId('message', 7001), message, direction, attachments);
  thread.messages.push(entry);
  return entry;
}

function newMessage(model, id, message, direction, attachments) {
  return {
    id,
    message,
    direction,
    created_at: new Date(model.now()).toISOString(),
    attachments,
    // Messages from support count as unread until the user lists the thread.
    seen: direction !== 'admin',
  };
}

export function threadsOf(model, user) {
  return model.threads.filter((t) => t.user_id === user.id);
}

// The web page's shape: threads with their first message and the replies.
export function threadItem(thread) {
  const [first, ...rest] = thread.messages;
  return {
    id: thread.id,
    subject: thread.subject,
    status: thread.status,
    message: first.message,
    direction: first.direction,
    created_at: first.created_at,
    attachments: first.attachments,
    replies: rest.map((m) => ({
      id: m.id,
      message: m.message,
      direction: m.direction,
      created_at: m.created_at,
      attachments: m.attachments,
    })),
  };
}

// The desktop backend's shape: one flat list of messages, oldest first.
export function flatMessages(threads) {
  return threads
    .flatMap((t) => t.messages)
    .sort((a, b) => a.id - b.id)
    .map((m) => ({ id: m.id, text: m.message, from_support: m.direction === 'admin', created_at: m.created_at }));
}

export function unreadCount(model, user) {
  return threadsOf(model, user).reduce((n, t) => n + t.messages.filter((m) => !m.seen).length, 0);
}

export function markSeen(model, user) {
  for (const t of threadsOf(model, user)) for (const m of t.messages) m.seen = true;
}

export function addNotification(model, user, { title, message, type = 'info', read = false }) {
  const item = {
    id: model.nextId('notification', 301),
    user_id: user.id,
    title,
    message,
    type,
    created_at: new Date(model.now()).toISOString(),
    read,
  };
  model.notifications.push(item);
  return item;
}

// Both clients' names for the read flag: `read` (backend) and `is_read` (web).
export function notificationItem(n) {
  return { id: n.id, title: n.title, message: n.message, type: n.type, created_at: n.created_at, read: n.read, is_read: n.read };
}
