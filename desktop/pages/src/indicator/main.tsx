import { createRoot } from 'react-dom/client';

// Placeholder until this page's own work lands.
function Page() {
  return <p style={{ fontFamily: 'sans-serif', padding: 16 }}>This page is not built yet.</p>;
}

createRoot(document.getElementById('app')!).render(<Page />);
