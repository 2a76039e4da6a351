// A vertical, segmented VU meter: per channel a bar up to the level, a second one up to the
// average, a peak-hold marker and a readout; a scale of minor and major ticks beside the bars.
// "data-warning" turns on the warning colour above the page's InValueWarnth (none when it is 0).
class QlVuMeter extends QlBaseVuMeter {
  constructor(el) {
    super(el, VU_IN_OUT);
    el.classList.add("ql-vumeter");
    this.warn = el.dataset.warning && Number(this.settings.InValueWarnth) !== 0 ? Number(this.settings.InValueWarnth) : null;
    this.built = 0;
    this.build(this.channelCount());
  }
  build(count) {
    this.built = count;
    const el = this.el;
    el.textContent = "";
    const title = document.createElement("div");
    title.className = "vu-title";
    title.textContent = el.dataset.label || "";
    const body = document.createElement("div");
    body.className = "vu-body";
    body.appendChild(this.buildScale());
    for (let i = 0; i < count; i++) body.appendChild(this.buildChannel(i));
    el.append(title, body);
    this.channels = Array.from(el.querySelectorAll(".vu-channel"));
  }
  buildScale() {
    const scale = document.createElement("div");
    scale.className = "vu-scale";
    const round = (v) => Math.round(v * 1000) / 1000;
    const majors = this.scale.ticks(Number(this.settings.StepMajor)).map(round);
    const minors = this.scale.ticks(Number(this.settings.StepMinor)).map(round);
    for (const v of Array.from(new Set([...minors, ...majors])).sort((a, b) => a - b)) {
      const tick = document.createElement("div");
      const major = majors.includes(v);
      tick.className = major ? "vu-tick major" : "vu-tick";
      tick.style.bottom = this.scale.fraction(v) * 100 + "%";
      if (major) tick.dataset.db = String(v);
      scale.appendChild(tick);
    }
    return scale;
  }
  buildChannel(i) {
    const channel = document.createElement("div");
    channel.className = "vu-channel";
    channel.innerHTML =
      '<div class="vu-readout"></div><div class="vu-bars"><div class="vu-level"></div>' +
      '<div class="vu-average"></div><div class="vu-hold"></div></div><div class="vu-label"></div>';
    channel.querySelector(".vu-label").textContent = this.labels[i] ?? "";
    if (this.warn !== null) {
      const split = this.scale.fraction(this.warn) * 100;
      channel.style.setProperty("--vu-warn-at", split + "%");
      channel.classList.add("has-warning");
    }
    return channel;
  }
  draw() {
    const count = this.channelCount();
    if (count !== this.built) this.build(count);
    const level = QlBaseVuMeter.channels(this.value(""));
    const peak = QlBaseVuMeter.channels(this.value("peak"));
    const average = QlBaseVuMeter.channels(this.value("vu"));
    const gate = Boolean(this.value("gate"));
    this.channels.forEach((channel, i) => {
      const lv = level[i] ?? level[0] ?? this.scale.min;
      const hold = peak.length ? peak[i] ?? peak[0] : undefined;
      const av = average[i] ?? average[0] ?? this.scale.min;
      channel.querySelector(".vu-level").style.clipPath = `inset(${(1 - this.scale.fraction(lv)) * 100}% 0 0 0)`;
      channel.querySelector(".vu-average").style.clipPath = `inset(${(1 - this.scale.fraction(av)) * 100}% 0 0 0)`;
      const marker = channel.querySelector(".vu-hold");
      marker.hidden = hold === undefined;
      if (hold !== undefined) {
        marker.style.bottom = this.scale.fraction(hold) * 100 + "%";
        marker.classList.toggle("warning", this.warn !== null && hold >= this.warn);
      }
      const readout = channel.querySelector(".vu-readout");
      readout.textContent = QlBaseVuMeter.readout(hold !== undefined ? hold : lv);
      readout.classList.toggle("gate", gate);
    });
  }
}
QL.register("vumeter", QlVuMeter);
