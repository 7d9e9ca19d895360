// A growable run of samples addressed by absolute position in a stream: samples before `first`
// have been let go, `end` is one past the newest.
export class SampleBuffer {
  private data: Float32Array;
  private offset = 0; // index in `data` of the sample at `first`
  private held = 0;
  private firstPos = 0;

  constructor(capacity = 160_000) {
    this.data = new Float32Array(capacity);
  }

  get first(): number {
    return this.firstPos;
  }

  get end(): number {
    return this.firstPos + this.held;
  }

  get length(): number {
    return this.held;
  }

  append(samples: Float32Array): void {
    this.reserve(samples.length);
    this.data.set(samples, this.offset + this.held);
    this.held += samples.length;
  }

  appendZeros(count: number): void {
    if (count <= 0) return;
    this.reserve(count);
    this.data.fill(0, this.offset + this.held, this.offset + this.held + count);
    this.held += count;
  }

  // A copy of the samples [from, to), clamped to what is held.
  slice(from: number, to: number): Float32Array {
    const a = Math.max(from, this.firstPos);
    const b = Math.min(to, this.end);
    if (b <= a) return new Float32Array(0);
    return this.data.slice(this.offset + (a - this.firstPos), this.offset + (b - this.firstPos));
  }

  // Lets go of every sample before `pos`.
  dropBefore(pos: number): void {
    const n = Math.min(Math.max(0, pos - this.firstPos), this.held);
    this.offset += n;
    this.held -= n;
    this.firstPos += n;
  }

  private reserve(extra: number): void {
    if (this.offset + this.held + extra <= this.data.length) return;
    const need = this.held + extra;
    if (need <= this.data.length && this.offset > 0) {
      // Room enough once the dropped head is reclaimed.
      this.data.copyWithin(0, this.offset, this.offset + this.held);
      this.offset = 0;
      return;
    }
    const grown = new Float32Array(Math.max(this.data.length * 2, need));
    grown.set(this.data.subarray(this.offset, this.offset + this.held));
    this.data = grown;
    this.offset = 0;
  }
}
