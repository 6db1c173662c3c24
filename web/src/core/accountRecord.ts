import { createStore } from 'zustand/vanilla';
import { apiEvents, SESSION_EXPIRED_EVENT } from './events';
import type { UserProfile } from './accounts/profile';

// The core's own account state, for platforms whose screens read it.
export interface AccountRecord {
  token: string | null;
  user: UserProfile | null;
  status: 'unknown' | 'authenticated' | 'unauthenticated';
}

export const accountRecord = createStore<AccountRecord>()(() => ({
  token: null,
  user: null,
  status: 'unknown',
}));

apiEvents.on(SESSION_EXPIRED_EVENT, () => {
  accountRecord.setState({ token: null, user: null, status: 'unauthenticated' });
});
