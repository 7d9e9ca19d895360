// The account status as the main window follows it: absent until the core answered, then
// kept in step with the `account` event.

import { useEffect, useState } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import type { Account } from '../../shared/types';

export function useAccount(): Account | undefined {
  const [account, setAccount] = useState<Account>();
  useEffect(() => {
    let live = true;
    api.getAccount().then((a) => live && setAccount((now) => now ?? a), () => {});
    return () => {
      live = false;
    };
  }, []);
  useEvent<Account>('account', setAccount);
  return account;
}
