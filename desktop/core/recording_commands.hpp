// The recordings' page commands: get_recordings, get_recording_status,
// get_recording_transcript, open_recording_folder, start_recording, stop_recording,
// name_speaker, separate_speaker, transcribe_again, import_media (page "main");
// recording_event, speaker_hints, recording_voices, read_track, transcribe_again_progress
// (page "engine"). Each checks its arguments (a recording id passes `recordings::recording_dir`)
// and calls the store, the sessions or the media by name.
//
// Sync commands run on the main thread, async ones on the task runtime.
#pragma once

namespace commands {
class Table;
}

namespace recording_commands {

void register_commands(commands::Table& table);

}  // namespace recording_commands
