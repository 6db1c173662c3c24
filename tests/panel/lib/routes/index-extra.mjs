// Routes beyond accounts, slots and servers: billing, help desk, notifications
// and the checkout pages.
import { registerPaymentRoutes } from './payments.mjs';
import { registerSupportRoutes } from './support.mjs';
import { registerCheckoutRoutes } from './checkout.mjs';

export function registerExtraRoutes(router) {
  registerPaymentRoutes(router);
  registerSupportRoutes(router);
  registerCheckoutRoutes(router);
}
