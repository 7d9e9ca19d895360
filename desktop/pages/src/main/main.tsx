import { createRoot } from 'react-dom/client';
import '../shared/style.css';
import { reportErrors } from '../shared/errors';
import { Root } from './Root';

reportErrors();
createRoot(document.getElementById('app')!).render(<Root />);
