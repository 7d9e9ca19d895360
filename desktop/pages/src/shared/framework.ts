// Facilities of the application framework that pages use by role: the application's name
// and version. They are served by the framework's own commands.

import { invoke } from '../bridge';

export const appName = () => invoke<string>('plugin:app|name', {});
export const appVersion = () => invoke<string>('plugin:app|version', {});

// The dialogs, served by the framework's dialog operations.
export interface FileFilter {
  name: string;
  extensions: string[];
}
export interface OpenOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: FileFilter[];
}
// The chosen path (a list with `multiple`), or null when the user cancelled.
export const openDialog = (options: OpenOptions = {}) =>
  invoke<string | string[] | null>('plugin:dialog|open', { ...options });
export const saveDialog = (options: Omit<OpenOptions, 'multiple' | 'directory'> = {}) =>
  invoke<string | null>('plugin:dialog|save', { ...options });
// True when the user chose OK or Yes.
export const messageDialog = (
  message: string,
  options: { title?: string; kind?: 'info' | 'warning' | 'error'; buttons?: 'ok' | 'okCancel' | 'yesNo' } = {},
) => invoke<boolean>('plugin:dialog|message', { message, ...options });
