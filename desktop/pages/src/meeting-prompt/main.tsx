import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { api } from '../shared/api';
import { useEvent } from '../shared/events';
import './style.css';

// The meeting application the core asks about (event "meeting-prompt").
interface MeetingApp {
  bundle: string;
  name: string;
}

// The pill: which application's call, and the two answers. The core hides the window when it
// handles an answer, so the page never hides itself.
export function MeetingPrompt() {
  const [app, setApp] = useState<MeetingApp | null>(null);
  useEvent<MeetingApp>('meeting-prompt', setApp);
  const answer = (record: boolean) => {
    api.answerMeetingPrompt(record).catch(() => {});
  };
  return (
    <div className="meeting-prompt">
      <span className="dot" />
      <div className="label">
        <strong>{app ? `${app.name} meeting` : 'Meeting'}</strong>
        <span>Record and transcribe it?</span>
      </div>
      <button type="button" onClick={() => answer(false)}>Not now</button>
      <button type="button" className="primary" onClick={() => answer(true)}>Record</button>
    </div>
  );
}

createRoot(document.getElementById('app')!).render(<MeetingPrompt />);
