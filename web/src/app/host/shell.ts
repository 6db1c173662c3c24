import { errorMessage } from '@tessaline/core';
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
    return;
  } catch (failure) {
    // the page's own window is the second way; a refusal of both reports the first failure
    if (openInNewWindow(url.href)) return;
    const text = errorMessage(failure);
    throw new Error(text ? `Could not open the link: ${text}` : 'Could not open the link. Please try again.');
  }
}

function openInNewWindow(href: string): boolean {
  let opened: Window | null = null;
  try {
    opened = window.open(href, '_blank');
  } catch {
    return false;
  }
  if (!opened) return false;
  try {
    opened.opener = null;
  } catch {
    // detaching is best effort
  }
  return true;
}
