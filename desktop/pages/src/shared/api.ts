// The page-side command table: one method per core command, shared by every page. Each
// method resolves with the core's answer and rejects with the core's message text.

import { invoke } from '../bridge';
import type { FileFilter } from './framework';
import type { ListWindow, WindowArgs } from '../main/recordings/recordings-logic';
import type {
  Account, Access, CleanupStatus, DebugEvent, HistoryEntry, SetupStatus, Settings, UpdateStatus, User,
} from './types';

const call = <T = null>(command: string, args?: Record<string, unknown>) => invoke<T>(command, args ?? {});

export const api = {
  getSetup: () => call<SetupStatus>('get_setup'),
  requestMicrophone: () => call<Access>('request_microphone'),
  requestAccessibility: () => call<boolean>('request_accessibility'),
  openPrivacySettings: (pane: string) => call('open_privacy_settings', { pane }),
  openKeyboardSettings: () => call('open_keyboard_settings'),
  enableInputMethod: () => call('enable_input_method'),
  downloadModel: () => call('download_model'),
  cancelDownload: () => call('cancel_download'),
  finishOnboarding: (launchAtLogin: boolean, shortcut: string) =>
    call('finish_onboarding', { launchAtLogin, shortcut }),
  getCleanupStatus: () => call<CleanupStatus>('cleanup_status'),
  getHistory: () => call<HistoryEntry[]>('get_history'),
  getDebugEvents: () => call<DebugEvent[]>('get_debug_events'),
  clearHistory: () => call('clear_history'),
  getUpdateStatus: () => call<UpdateStatus>('get_update_status'),
  checkForUpdates: () => call('check_for_updates'),
  restartToUpdate: () => call('restart_to_update'),
  getRecordingStatus: () => call<unknown>('get_recording_status'),
  getRecordings: (args: WindowArgs) => call<ListWindow>('get_recordings', { ...args }),
  getRecordingTranscript: (id: string) => call<unknown[]>('get_recording_transcript', { id }),
  startRecording: (kind: string) => call('start_recording', { kind }),
  stopRecording: (id: string) => call('stop_recording', { id }),
  importMedia: (path: string) => call<string>('import_media', { path }),
  answerMeetingPrompt: (record: boolean) => call('answer_meeting_prompt', { record }),
  openRecordingFolder: (id: string) => call('open_recording_folder', { id }),
  getAccount: () => call<Account>('get_account'),
  sendSignInCode: (email: string) => call('send_sign_in_code', { email }),
  signInWithCode: (email: string, code: string) => call<User>('sign_in_with_code', { email, code }),
  signOut: () => call('sign_out'),
  openUrl: (url: string) => call('open_url', { url }),
  getNoteOptions: () => call<unknown>('get_note_options'),
  sendToMivona: (id: string, transcript: string, style: string, language: string) =>
    call('send_to_mivona', { id, transcript, style, language }),
  getAccountNotes: (page: number, search: string) => call<unknown>('get_account_notes', { page, search }),
  getAccountNote: (id: string) => call<unknown>('get_account_note', { id }),
  getNoteSends: () => call<Record<string, unknown>>('get_note_sends'),
  openApp: () => call('open_app'),
  openSection: (section: string) => call('open_section', { section }),
  takeSection: () => call<string | null>('take_section'),
  indicatorFit: (width: number) => call('indicator_fit', { width }),
  indicatorState: () => call<unknown>('indicator_state'),
  // The core asks where in its save dialog, offering `path` (a file name) and the filter, and
  // writes only where the user chose; a cancelled dialog answers null and writes nothing.
  saveTextFile: (path: string, contents: string, filter?: FileFilter) =>
    call('save_text_file', { path, contents, ...(filter ? { filters: [filter] } : {}) }),
  nameSpeaker: (id: string, speaker: number, name: string) => call('name_speaker', { id, speaker, name }),
  separateSpeaker: (id: string, speaker: number) => call('separate_speaker', { id, speaker }),
  transcribeAgain: (id: string) => call('transcribe_again', { id }),
  checkShortcut: (accelerator: string) => call<string | null>('check_shortcut', { accelerator }),
  getSettings: () => call<Settings>('get_settings'),
  saveSettings: (settings: Settings) => call('save_settings', { settings }),
  setLayers: (layers: Record<string, boolean>) => call('set_layers', { layers }),
  suspendShortcut: () => call('suspend_shortcut'),
  resumeShortcut: () => call('resume_shortcut'),
};

export type Api = typeof api;
