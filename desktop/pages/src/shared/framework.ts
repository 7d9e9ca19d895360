// Facilities of the application framework that pages use by role: the application's name
// and version. They are served by the framework's own commands.

import { invoke } from '../bridge';

export const appName = () => invoke<string>('plugin:app|name', {});
export const appVersion = () => invoke<string>('plugin:app|version', {});
