// A button with a Material Symbols icon ("data-icon") before its label.
class QlButton extends QlBase {
  constructor(el) {
    super(el);
    el.classList.add("ql-button");
    if (el.dataset.icon) {
      const icon = document.createElement("span");
      icon.className = "material-symbols-outlined";
      icon.textContent = el.dataset.icon;
      const label = document.createElement("span");
      label.className = "ql-button-label";
      while (el.firstChild) label.appendChild(el.firstChild);
      el.append(icon, label);
    }
  }
  label(text) {
    (this.el.querySelector(".ql-button-label") || this.el).textContent = text;
  }
  show(shown) {
    this.el.hidden = !shown;
  }
  enable(enabled) {
    this.el.disabled = !enabled;
  }
}
QL.register("button", QlButton);
