import { createRoot } from 'react-dom/client';
import '../shared/style.css';
import './debug.css';
import { DebugPage } from './DebugPage';

createRoot(document.getElementById('app')!).render(<DebugPage />);
