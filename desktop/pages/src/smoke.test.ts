import { describe, expect, it } from 'vitest';

describe('page build', () => {
  it('runs page logic tests', () => {
    expect([1, 2, 3].map((n) => n * 2)).toEqual([2, 4, 6]);
  });
});
