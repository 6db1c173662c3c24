// The one public endpoint: the provider's branding, no account needed.
import { HttpError } from '../respond.mjs';
import { reply } from '../guards.mjs';

export function registerBrandingRoutes(router) {
  router.get('/api/v1/public/branding', branding);
}

function branding(ctx) {
  const failure = ctx.model.brandingFailure;
  if (failure) throw new HttpError(failure.status, failure.detail ?? 'Branding is unavailable');
  return reply(200, { ...ctx.model.branding });
}
