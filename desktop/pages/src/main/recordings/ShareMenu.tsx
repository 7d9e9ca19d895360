// The share menu of a transcript: copy it as plain text or Markdown, or export it to a file
// in one of four formats through the core's save dialog. Shown only for a transcript with lines.
// Its place is the right of the transcript view's header, after the send control and before
// the "•••" menu.

import { useEffect, useRef, useState } from 'react';
import { api } from '../../shared/api';
import { copyText } from '../common/clipboard';
import { useDismiss } from '../common/dismiss';
import { EXPORT_FORMATS, exportFileName, formatTranscript, markdown, plainText, type ExportFormatInfo, type TranscriptDocument } from './transcript';
import './share-menu.css';

const COPIED_FOR_MS = 1500;

export function ShareMenu({ document: doc, onError }: {
  document: TranscriptDocument;
  onError: (message: string) => void; // shown by the transcript view as its error
}) {
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState<'text' | 'Markdown' | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => () => clearTimeout(timer.current), []);

  useDismiss(open, root, setOpen);

  if (doc.lines.length === 0) return null;

  const copy = async (what: 'text' | 'Markdown') => {
    setOpen(false);
    await copyText(what === 'text' ? plainText(doc) : markdown(doc));
    setCopied(what);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(null), COPIED_FOR_MS);
  };

  const exportAs = async (f: ExportFormatInfo) => {
    setOpen(false);
    try {
      await api.saveTextFile(exportFileName(doc.title, doc.startedAt, f.extension), formatTranscript(doc, f.format),
        { name: f.label, extensions: [f.extension] });
    } catch (e) {
      onError(String(e));
    }
  };

  return (
    <div className="share-menu" ref={root}>
      <button className="btn" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {copied ? `Copied ${copied}` : 'Share ▾'}
      </button>
      {open && (
        <div className="menu" role="menu">
          <button role="menuitem" onClick={() => void copy('text')}>Copy text</button>
          <button role="menuitem" onClick={() => void copy('Markdown')}>Copy as Markdown</button>
          <div role="separator" className="menu-separator" />
          <div className="menu-label muted small">Export</div>
          {EXPORT_FORMATS.map((f) => (
            <button key={f.format} role="menuitem" onClick={() => void exportAs(f)}>
              <span>{f.label}</span>
              <span className="muted small">{f.description}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
