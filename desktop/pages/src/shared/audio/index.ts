// Utterance cutting by voice activity and WAV reading, shared by the engine and main pages.
export * from './types';
export { SampleBuffer } from './sampleBuffer';
export { PushSource, type SourceState } from './pushSource';
export { createVadSegmenter, type SegmenterOptions } from './segmenter';
export { createSileroVad, exclusiveRuntime, type OrtRuntime, type OrtSession, type OrtTensor, type SileroOptions } from './silero';
export { makeTransform, type StreamPair, type Transform, type TransformHooks } from './transform';
export { readWav, type Wav } from './wav';
