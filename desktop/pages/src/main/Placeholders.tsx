// Sections that arrive in a later version say so plainly.

export function RecordingsPlaceholder({ welcome, onDismissWelcome }: { welcome: boolean; onDismissWelcome: () => void }) {
  return (
    <div className="section-page">
      <h1 className="page-heading">Recordings</h1>
      {welcome && (
        <div className="callout">
          <p>
            <strong>You're all set.</strong> Dictate anywhere with your shortcut. Everything you say shows up here.
            Mivona keeps running in the tray when you close this window.
          </p>
          <button className="icon-button" aria-label="Dismiss" onClick={onDismissWelcome}>✕</button>
        </div>
      )}
      <div className="card placeholder">
        <p className="muted">Recordings, voice notes and meetings come in a later version of Mivona.</p>
      </div>
    </div>
  );
}

export function NotesPlaceholder() {
  return (
    <div className="section-page">
      <h1 className="page-heading">Notes</h1>
      <div className="card placeholder">
        <p className="muted">Your Mivona notes come to this computer in a later version.</p>
      </div>
    </div>
  );
}
