// The records that cross the bridge to the main window, in their JSON form (camelCase keys,
// variants tagged by "state", "kind" or "does").

export type Access = 'undetermined' | 'denied' | 'granted';

export type ModelStatus =
  | { state: 'missing' }
  | { state: 'downloading'; progress: number }
  | { state: 'verifying' }
  | { state: 'loading' }
  | { state: 'ready' }
  | { state: 'error'; message: string };

export type ImeStatus = 'disabled' | 'enabled' | 'unavailable';

export interface SetupStatus {
  microphone: Access;
  accessibility: Access;
  model: ModelStatus;
  inputMethod: ImeStatus;
  onboarded: boolean;
  complete: boolean;
  // Where the stored settings that couldn't be read were kept; in one answer only.
  settingsKeptAt?: string;
}

export type DictationStatus =
  | { state: 'idle' }
  | { state: 'recording' }
  | { state: 'transcribing' }
  | { state: 'done'; transcript: string }
  | { state: 'error'; message: string };

export type Insertion = 'inPlace' | 'typing' | 'floating';
export type Appearance = 'auto' | 'light' | 'dark';
export type MeetingDetection = 'ask' | 'auto' | 'off';
export type CleanupMode = 'auto' | 'off';
export type UpdateChannel = 'stable' | 'beta';
export type ListStyle = 'bullet' | 'numbered';

export type CommandAction =
  | { does: 'insert'; text: string }
  | { does: 'scratchThat' }
  | { does: 'listItem'; style: ListStyle }
  | { does: 'submit' };

export type VoiceCommand = { id?: string; say: string; enabled: boolean } & CommandAction;

export interface Settings {
  shortcut: string;
  transcribeShortcut: string;
  insertion: Insertion;
  restoreClipboard: boolean;
  keepInputMethod: boolean;
  sounds: boolean;
  dictationHint: boolean;
  launchAtLogin: boolean;
  voiceCommands: VoiceCommand[] | null;
  customWords: string;
  cleanup: CleanupMode;
  cleanupContext: boolean;
  refine: Record<string, boolean>;
  updateChannel: UpdateChannel;
  meetingDetection: MeetingDetection;
  appearance: Appearance;
  shareUsage: boolean;
  onboarded: boolean;
  migrated: number;
}

export interface HistoryStep {
  at: number;
  label: string;
  detail?: string | null;
  text?: string | null;
}

export type HistoryOutcome =
  | { kind: 'inserted'; text: string }
  | { kind: 'empty' }
  | { kind: 'cancelled' }
  | { kind: 'failed'; message: string };

export interface HistoryEntry {
  id: number;
  startedAt: number;
  durationMs: number;
  insertion: string;
  app: string | null;
  window: string | null;
  outcome: HistoryOutcome;
  steps: HistoryStep[];
}

export interface User {
  id: string;
  email: string;
  firstName: string | null;
  plan: string | null;
  admin: boolean;
}

// thisRunOnly: the session lives in memory until Mivona quits (no keyring on this computer).
export type Account = { state: 'signedOut' } | { state: 'signedIn'; user: User | null; thisRunOnly?: boolean };

export type UpdateStatus =
  | { state: 'unavailable' }
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'upToDate' }
  | { state: 'downloading'; version: string }
  | { state: 'ready'; version: string }
  | { state: 'failed'; message: string };

export interface CleanupStatus {
  available: boolean;
  reason?: string | null;
}

export interface DebugEvent {
  at: number;
  kind: string;
  label: string;
  detail: string | null;
  durationMs?: number;
}
