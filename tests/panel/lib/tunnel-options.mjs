// Per-server knobs for tests of the connect road: a slow or failing probe and the form in
// which the configuration is answered.
import { badRequest } from './respond.mjs';
import { reply } from './guards.mjs';

export const TUNNEL_OPTION_FIELDS = ['probe_delay_ms', 'probe_fails', 'config_form'];
// json: {config_text, …}; config: {config, …}; plain: the wg-quick text as text/plain.
export const CONFIG_FORMS = ['json', 'config', 'plain'];

export function tunnelOptions(fields) {
  return {
    probe_delay_ms: fields.probe_delay_ms ?? 0,
    probe_fails: fields.probe_fails ?? false,
    config_form: fields.config_form ?? 'json',
  };
}

export function checkTunnelOptions(fields) {
  if (fields.probe_delay_ms !== undefined && !(Number.isInteger(fields.probe_delay_ms) && fields.probe_delay_ms >= 0)) {
    throw badRequest('probe_delay_ms must be a whole number of milliseconds');
  }
  if (fields.probe_fails !== undefined && typeof fields.probe_fails !== 'boolean') throw badRequest('probe_fails must be true or false');
  if (fields.config_form !== undefined && !CONFIG_FORMS.includes(fields.config_form)) {
    throw badRequest(`config_form must be one of ${CONFIG_FORMS.join(', ')}`);
  }
}

export async function probeReply(server) {
  if (server.probe_delay_ms > 0) await new Promise((resolve) => setTimeout(resolve, server.probe_delay_ms).unref?.());
  if (server.probe_fails) return reply(503, { detail: 'Probe failed' });
  return reply(200, { server_id: server.id, rtt_ms: server.rtt_ms, reachable: true });
}

export function configReply(server, configText) {
  const extra = {
    filename: `${server.name}.conf`,
    server_endpoint: server.endpoint,
    server_pubkey: server.keys.publicKey,
    server_type: server.server_type,
  };
  if (server.config_form === 'plain') return { text: configText, status: 200 };
  if (server.config_form === 'config') return reply(200, { config: configText, ...extra });
  return reply(200, { config_text: configText, ...extra });
}
