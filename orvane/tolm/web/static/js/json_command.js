// The change command that every card sends: null marks each wanted variable.
var JsonCommand = {
  change() {
    return JSON.stringify({
      change: {
        processorname: null,
        settings: { general: { operate: null } },
        presetinfo: { name: null },
        vu: {
          in: { standby: null, vu: { pk: null, hold: null, vu: null } },
          out: { vu: { pk: null, hold: null, vu: null } },
        },
        castrel: Castrel.command,
        tresil: Tresil.command,
      },
    });
  },
  get: '{"get":null}',
};
