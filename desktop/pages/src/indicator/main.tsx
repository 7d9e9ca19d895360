import { createRoot } from 'react-dom/client';
import './indicator.css';
import { Indicator } from './Indicator';

createRoot(document.getElementById('app')!).render(<Indicator />);
