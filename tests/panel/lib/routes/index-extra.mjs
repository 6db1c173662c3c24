// Routes beyond accounts, slots and servers: billing, help desk, notifications.
export function registerExtraRoutes() {}
