// A LED: on while its value is true.
class QlLed extends QlBase {
  constructor(el) {
    super(el);
    el.classList.add("ql-led");
  }
  set(on) {
    this.el.classList.toggle("on", Boolean(on));
  }
  draw() {
    this.set(this.value());
  }
}
QL.register("led", QlLed);
