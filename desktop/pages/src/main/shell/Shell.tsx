// The application shell: the navigation column (brand, sections, account area) and the open
// section. The core can ask for a section (tray, application menu) with `navigate`.

import { useEffect, useState, type ReactNode } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import type { Account, DictationStatus, SetupStatus } from '../../shared/types';
import { useAccount } from '../account/account';
import { areaLine, avatarLetter, displayName } from '../account/account-logic';
import { History } from '../history/History';
import { GearIcon, MicrophoneIcon, PageIcon, SoundBarsIcon } from '../common/icons';
import { Logo } from '../common/Logo';
import { NotesSection } from '../notes/Notes';
import { Recordings } from '../recordings/Recordings';
import { SettingsSection } from '../settings/Settings';
import './shell.css';

export const SECTIONS: { id: string; caption: string; icon: () => ReactNode }[] = [
  { id: 'recordings', caption: 'Recordings', icon: SoundBarsIcon },
  { id: 'notes', caption: 'Notes', icon: PageIcon },
  { id: 'dictation', caption: 'Dictation', icon: MicrophoneIcon },
  { id: 'settings', caption: 'Settings', icon: GearIcon },
];

// The core names the dictation section "history".
export const sectionFor = (name: string) => (name === 'history' ? 'dictation' : name);

interface Props {
  setup: SetupStatus;
  dictation: DictationStatus;
  welcome: boolean;
  onDismissWelcome: () => void;
  notice?: ReactNode; // shown above the open section
}

export function Shell({ setup, dictation, welcome, onDismissWelcome, notice }: Props) {
  const [section, setSection] = useState('recordings');
  const account = useAccount();

  useEffect(() => {
    let live = true;
    api.takeSection().then((name) => {
      if (live && name) setSection(sectionFor(name));
    }, () => {});
    return () => {
      live = false;
    };
  }, []);

  useEvent<string>('navigate', (name) => {
    setSection(sectionFor(String(name)));
    api.takeSection().catch(() => {});
  });

  return (
    <div className="shell">
      <nav className="nav">
        <div className="brand">
          <Logo size={28} />
          <span>Mivona</span>
        </div>
        <div className="nav-items">
          {SECTIONS.map(({ id, caption, icon: Icon }) => (
            <button key={id} className={`nav-item${section === id ? ' selected' : ''}`}
              aria-current={section === id ? 'page' : undefined} onClick={() => setSection(id)}>
              <Icon />
              <span>{caption}</span>
            </button>
          ))}
        </div>
        <div className="nav-foot">
          <AccountArea account={account} onOpen={() => setSection('settings')} />
        </div>
      </nav>
      <main className="content">
        {notice && <div className="notice-slot">{notice}</div>}
        {section === 'recordings' && <Recordings welcome={welcome} onDismissWelcome={onDismissWelcome} />}
        {section === 'notes' && <NotesSection account={account} />}
        {section === 'dictation' && (
          <div className="section-page">
            <h1 className="page-heading">Dictation history</h1>
            <History />
          </div>
        )}
        {section === 'settings' && <SettingsSection setup={setup} dictation={dictation} account={account} />}
      </main>
    </div>
  );
}

function AccountArea({ account, onOpen }: { account: Account | undefined; onOpen: () => void }) {
  if (!account) return null;
  if (account.state === 'signedOut') {
    return <button className="link" onClick={onOpen}>Sign in to Mivona</button>;
  }
  const user = account.user;
  const initial = avatarLetter(user);
  const name = displayName(user);
  const below = areaLine(user);
  return (
    <button className="account-card" title="Account settings" onClick={onOpen}>
      <span className="avatar">{initial}</span>
      <span className="account-lines">
        <strong>{name}</strong>
        {below && <span className="muted">{below}</span>}
      </span>
    </button>
  );
}
