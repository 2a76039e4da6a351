// A linear decibel scale for the meters: positions as fractions of the scale's height.
var Scale = {
  create(min, max) {
    const span = max - min || 1;
    return {
      min,
      max,
      fraction(db) {
        const f = (Number(db) - min) / span;
        return Number.isFinite(f) ? Math.min(1, Math.max(0, f)) : 0;
      },
      // Tick values from min to max every `step` (none for a step of 0 or less).
      ticks(step) {
        const out = [];
        if (!(step > 0)) return out;
        for (let v = min; v <= max + 1e-9; v += step) out.push(v);
        return out;
      },
    };
  },
};
