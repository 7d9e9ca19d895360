import { createRoot } from 'react-dom/client';
import '../shared/style.css';
import { reportErrors } from '../shared/errors';
import { Root } from './shell/Root';

reportErrors();
createRoot(document.getElementById('app')!).render(<Root />);
