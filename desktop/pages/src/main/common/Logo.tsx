// The brand mark: five vertical bars with rounded ends, heights 12, 24, 36, 24 and 12 units,
// centred in a 48-unit square.

const HEIGHTS = [12, 24, 36, 24, 12];
const BAR = 5;
const GAP = 3;

export function Logo({ size = 48 }: { size?: number }) {
  const width = HEIGHTS.length * BAR + (HEIGHTS.length - 1) * GAP;
  const left = (48 - width) / 2;
  return (
    <svg className="logo" width={size} height={size} viewBox="0 0 48 48" aria-hidden="true">
      {HEIGHTS.map((h, i) => (
        <rect key={i} x={left + i * (BAR + GAP)} y={(48 - h) / 2} width={BAR} height={h} rx={BAR / 2}
          fill="var(--accent)" />
      ))}
    </svg>
  );
}
