// What every VU meter shares: the scale from the page's VU settings, the channel labels and the
// values by channel. A meter draws only while it is on screen.
class QlBaseVuMeter extends QlBase {
  constructor(el, settings) {
    super(el);
    this.settings = settings;
    this.scale = Scale.create(settings.Min, settings.Max);
    this.labels = settings.Channels ? String(settings.Channels).split("|") : [];
  }
  // A value arrives as one number per channel, or as one number.
  static channels(value) {
    if (Array.isArray(value)) return value.map(Number);
    if (value === undefined || value === null) return [];
    return [Number(value)];
  }
  channelCount() {
    const counts = ["", "peak", "vu"].map((attr) => QlBaseVuMeter.channels(this.value(attr)).length);
    return Math.max(this.labels.length, ...counts, 1);
  }
  canDraw() {
    return super.canDraw() && QL.onScreen(this.el);
  }
  // The readout: one decimal, never below -99.9.
  static readout(db) {
    if (!Number.isFinite(db)) return "-99.9";
    return Math.max(-99.9, db).toFixed(1);
  }
}
