// The share menu alone, in a header such as the transcript view's, for the browser tests:
// the document comes from `window.__shareDocument`, set by the test before the page runs.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { ShareMenu } from '../../../src/main/recordings/ShareMenu';
import type { TranscriptDocument } from '../../../src/main/recordings/transcript';
import '../../../src/shared/style.css';

declare global {
  interface Window {
    __shareDocument: TranscriptDocument;
  }
}

function Header() {
  const [error, setError] = useState<string | null>(null);
  const doc = window.__shareDocument;
  return (
    <div style={{ padding: 24, maxWidth: 720 }}>
      <div className="row spread">
        <div>
          <h1 className="page-heading">{doc.title}</h1>
          <p className="muted small">Mar 4 · 0:12</p>
        </div>
        <ShareMenu document={doc} onError={setError} />
      </div>
      {error && <p className="error" role="alert">{error}</p>}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Header />);
