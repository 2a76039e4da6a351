// Dialogs over jQuery UI's dialog, and message boxes. A message box's text is HTML (its "<br>"
// breaks lines); callers escape every part that comes from elsewhere.
class QlDialog extends QlBase {
  open(options) {
    const $el = $(this.el);
    this.el.hidden = false;
    if ($el.dialog("instance")) $el.dialog("destroy");
    $el.dialog({
      modal: true,
      title: options.title ?? this.el.getAttribute("title") ?? "",
      width: options.width ?? 500,
      height: options.height ?? "auto",
      resizable: Boolean(options.resizable),
      closeOnEscape: options.closeOnEscape ?? true,
      buttons: (options.buttons || []).map((b) => ({ text: b.text, id: b.id, click: b.click, class: b.class })),
      beforeClose: options.beforeClose,
      close: () => {
        if (options.close) options.close();
      },
    });
    return this;
  }
  close() {
    const $el = $(this.el);
    if ($el.dialog("instance") && $el.dialog("isOpen")) $el.dialog("close");
  }
  isOpen() {
    const $el = $(this.el);
    return Boolean($el.dialog("instance") && $el.dialog("isOpen"));
  }
  // The button with this text, for enabling and disabling it.
  button(text) {
    return $(this.el)
      .closest(".ui-dialog")
      .find(".ui-dialog-buttonpane button")
      .filter((_, b) => b.textContent === text)
      .get(0);
  }
  static of(el) {
    if (!el.qlwidget) el.qlwidget = new QlDialog(el);
    return el.qlwidget;
  }
}
QL.register("dialog", QlDialog);

// Shows a message box and resolves with the text of the button that closed it (the last
// button when it was closed otherwise).
QL.messageBox = function (html, buttons = ["Ok"], title = TITLE) {
  return new Promise((resolve) => {
    const el = document.createElement("div");
    el.className = "message-box";
    el.innerHTML = html;
    document.body.appendChild(el);
    let answer = buttons[buttons.length - 1];
    const dialog = QlDialog.of(el);
    dialog.open({
      title,
      width: 420,
      buttons: buttons.map((text) => ({
        text,
        click: () => {
          answer = text;
          dialog.close();
        },
      })),
      close: () => {
        $(el).dialog("destroy");
        el.remove();
        resolve(answer);
      },
    });
  });
};

QL.confirm = function (html) {
  return QL.messageBox(html, ["Yes", "No"]).then((answer) => answer === "Yes");
};
