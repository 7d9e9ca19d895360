// Sections that arrive in a later version say so plainly.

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
