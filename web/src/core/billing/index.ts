export * from './plans';
export * from './catalog';
export * from './payments';
export * from './pendingTopups';
export * from './pendingPurchases';
