// The plain page's dialogs: only Setup's Display tab and About open; the rest asks to start the
// manager elevated.
Object.assign(Page.actions, {
  setupDevice: () => Page.askAdmin("to access device Setup"),
  setupTab: () => {
    Page.askAdmin("to access Setup");
    return false;
  },
});
