// The widget base: every element with "data-ql" gets the widget of that kind ("text", "button",
// "combo", "vumeter", "dialog", "led", ...), reachable as element.qlwidget.
var QL = {
  kinds: {},
  dirty: new Set(),
  register(kind, cls) {
    QL.kinds[kind] = cls;
  },
  create(el) {
    if (!el.qlwidget) {
      const cls = QL.kinds[el.dataset.ql];
      if (cls) el.qlwidget = new cls(el);
    }
    return el.qlwidget;
  },
  bind(root) {
    if (root.matches && root.matches("[data-ql]")) QL.create(root);
    root.querySelectorAll("[data-ql]").forEach((el) => QL.create(el));
  },
  widgetsIn(root) {
    const out = [];
    if (root.qlwidget) out.push(root.qlwidget);
    root.querySelectorAll("[data-ql]").forEach((el) => el.qlwidget && out.push(el.qlwidget));
    return out;
  },
  // Shown and inside the viewport.
  onScreen(el) {
    if (!el.isConnected || el.getClientRects().length === 0) return false;
    const r = el.getBoundingClientRect();
    return r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth;
  },
  // Widgets whose values changed while they could not draw draw now, if they can.
  redrawDirty() {
    for (const widget of Array.from(QL.dirty)) {
      if (!widget.el.isConnected) QL.dirty.delete(widget);
      else if (widget.canDraw()) {
        QL.dirty.delete(widget);
        widget.draw();
      }
    }
  },
};

class QlBase {
  constructor(el) {
    this.el = el;
    this.values = {}; // attr -> {name: value}
  }
  // [{attr, names}] from the data-variable* attributes; attr is "" for "data-variable".
  variables() {
    const out = [];
    for (const { name, value } of Array.from(this.el.attributes)) {
      const m = /^data-variable(?:-(\w+))?$/.exec(name);
      if (m && value) out.push({ attr: m[1] || "", names: value.split("|").filter(Boolean) });
    }
    return out;
  }
  setVariable(attr, name, value) {
    (this.values[attr] ||= {})[name] = value;
    if (attr === "show" || attr === "hide") this.updateVisibility();
    else this.changed();
  }
  // The value of an attribute's first name.
  value(attr = "") {
    const held = this.values[attr];
    if (!held) return undefined;
    const names = this.variables().find((v) => v.attr === attr)?.names || [];
    return held[names[0]];
  }
  updateVisibility() {
    const any = (attr) => Object.values(this.values[attr] || {}).some(Boolean);
    let shown = true;
    if (this.values.show) shown = any("show");
    if (this.values.hide && any("hide")) shown = false;
    this.el.hidden = !shown;
  }
  changed() {
    if (this.canDraw()) {
      QL.dirty.delete(this);
      this.draw();
    } else {
      QL.dirty.add(this);
    }
  }
  // Nothing is drawn while the page is hidden; the values still change.
  canDraw() {
    return !document.hidden;
  }
  draw() {}
}

document.addEventListener("visibilitychange", () => QL.redrawDirty());
window.addEventListener("scroll", () => QL.redrawDirty(), true);
window.addEventListener("resize", () => QL.redrawDirty());
