// Reads a RIFF/WAVE file into mono float samples (channels are averaged). Takes integer PCM of
// 8, 16, 24 or 32 bits and 32-bit float, plain or in the extensible format. A data chunk that
// is cut short (a recording still being written) yields the whole frames it holds.

export interface Wav {
  sampleRate: number;
  channels: number;
  samples: Float32Array;
}

const PCM = 1;
const FLOAT = 3;
const EXTENSIBLE = 0xfffe;

export function readWav(bytes: ArrayBuffer | ArrayBufferView): Wav {
  const view =
    bytes instanceof ArrayBuffer
      ? new DataView(bytes)
      : new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at: number) => String.fromCharCode(...Array.from({ length: 4 }, (_, i) => view.getUint8(at + i)));
  if (view.byteLength < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error('not a WAV file');

  let format: { code: number; channels: number; rate: number; align: number; bits: number } | null = null;
  let at = 12;
  while (at + 8 <= view.byteLength) {
    const id = tag(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ') {
      if (size < 16 || body + 16 > view.byteLength) throw new Error('WAV format chunk is too short');
      let code = view.getUint16(body, true);
      if (code === EXTENSIBLE && size >= 26 && body + 26 <= view.byteLength) code = view.getUint16(body + 24, true);
      format = {
        code,
        channels: view.getUint16(body + 2, true),
        rate: view.getUint32(body + 4, true),
        align: view.getUint16(body + 12, true),
        bits: view.getUint16(body + 14, true),
      };
    } else if (id === 'data') {
      if (!format) throw new Error('WAV data comes before its format');
      const end = Math.min(body + size, view.byteLength);
      return { sampleRate: format.rate, channels: format.channels, samples: decode(view, body, end, format) };
    }
    at = body + size + (size % 2);
  }
  throw new Error(format ? 'WAV file has no data' : 'WAV file has no format chunk');
}

function decode(
  view: DataView,
  from: number,
  to: number,
  f: { code: number; channels: number; align: number; bits: number },
): Float32Array {
  const bytesPer = f.bits / 8;
  const supported =
    f.channels > 0 &&
    ((f.code === PCM && [8, 16, 24, 32].includes(f.bits)) || (f.code === FLOAT && f.bits === 32)) &&
    f.align === bytesPer * f.channels;
  if (!supported) throw new Error(`unsupported WAV format (code ${f.code}, ${f.bits} bits, ${f.channels} channels)`);
  const read = (p: number): number => {
    if (f.code === FLOAT) return view.getFloat32(p, true);
    switch (f.bits) {
      case 8:
        return (view.getUint8(p) - 128) / 128;
      case 16:
        return view.getInt16(p, true) / 32768;
      case 24:
        return ((view.getUint8(p) | (view.getUint8(p + 1) << 8) | (view.getInt8(p + 2) << 16)) / 8388608);
      default:
        return view.getInt32(p, true) / 2147483648;
    }
  };
  const count = Math.floor((to - from) / f.align);
  const out = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    let sum = 0;
    for (let c = 0; c < f.channels; c++) sum += read(from + i * f.align + c * bytesPer);
    out[i] = sum / f.channels;
  }
  return out;
}
