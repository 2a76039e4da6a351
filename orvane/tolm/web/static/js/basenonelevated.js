// The plain page's header actions: changing instances needs the elevated manager.
Object.assign(Page.actions, {
  add: () => Page.askAdmin("to add a new device"),
  remove: () => Page.askAdmin("to remove a device"),
  removeSelected: () => {},
  cancelRemove: () => {},
});
