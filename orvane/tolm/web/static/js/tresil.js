// The watermark plug-in's part of the change command. Its card block shows the marked channel
// while "tresil.vu.settings.wm.error" is false and the status text while it is true.
var Tresil = {
  command: { vu: { settings: { wm: { error: null, cur_channel: null, status: null } } } },
};
