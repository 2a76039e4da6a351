// The streaming plug-in's part of the change command (its card block is in the template).
var Castrel = {
  command: { vu: { settings: { general: { led: null } } } },
};
