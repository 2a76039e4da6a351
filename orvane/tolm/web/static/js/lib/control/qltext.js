// A text bound to a variable; the value always goes in as text, never as HTML.
class QlText extends QlBase {
  draw() {
    const value = this.value();
    this.el.textContent = value === undefined || value === null ? "" : String(value);
  }
}
QL.register("text", QlText);
