import { invoke } from './bridge';

export function shellOpen(url: string): Promise<null> {
  return invoke<null>('plugin:shell|open', { path: url });
}

// The one way the page opens an outside page: http(s) only, through the desktop's default
// browser. Nothing ever opens inside the app's own window.
export async function openExternalLink(address: string): Promise<void> {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw new Error('The link is invalid');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new Error('The link uses an unsupported protocol');
  }
  try {
    await shellOpen(url.href);
  } catch (failure) {
    throw new Error(
      failure instanceof Error && failure.message
        ? `Could not open the link: ${failure.message}`
        : 'Could not open the link. Please try again.',
    );
  }
}
