// The WebSocket variable tree of an instance and the binding of page elements to it.
//
// A tree holds one node per variable, by full name: the names from the root joined with ".".
// A list value is a node of its own and also gives one node per element, named by the list's
// name followed by the index in square brackets ("vu.in.vu.pk" and "vu.in.vu.pk[0]"). Objects
// hold no value of their own; their members are the nodes below them.
var WsTree = (function () {
  const OBJECT = Symbol("object");

  function add(index, fullName, value) {
    if (Array.isArray(value)) {
      index.set(fullName, value.slice());
      value.forEach((element, i) => add(index, fullName + "[" + i + "]", element));
    } else if (value !== null && typeof value === "object") {
      index.set(fullName, OBJECT);
      for (const key of Object.keys(value)) add(index, fullName ? fullName + "." + key : key, value[key]);
    } else {
      index.set(fullName, value);
    }
  }

  function differs(held, value) {
    if (Array.isArray(held) || Array.isArray(value)) {
      if (!Array.isArray(held) || !Array.isArray(value) || held.length !== value.length) return true;
      return held.some((element, i) => differs(element, value[i]));
    }
    if (held !== null && typeof held === "object" && value !== null && typeof value === "object") {
      return JSON.stringify(held) !== JSON.stringify(value);
    }
    return held !== value;
  }

  class Tree {
    constructor(json) {
      this.index = new Map();
      add(this.index, "", json);
    }
    has(name) {
      return this.index.has(name) && this.index.get(name) !== OBJECT;
    }
    value(name) {
      const v = this.index.get(name);
      return v === OBJECT ? undefined : v;
    }
    // Takes the values of a newer tree: nodes whose value differs take the new one, new nodes are
    // added. Returns the full names of the changed and added nodes.
    update(newer) {
      const changed = [];
      for (const [name, value] of newer.index) {
        if (!this.index.has(name) || differs(this.index.get(name), value)) {
          this.index.set(name, value);
          if (value !== OBJECT) changed.push(name);
        }
      }
      return changed;
    }
  }
  return Tree;
})();

// Links the widgets below a root element to the variables their attributes name
// ("data-variable", "data-variable-peak", ...; several names joined with "|").
class WsBinding {
  constructor(root) {
    this.links = new Map(); // full name -> [{widget, attr}]
    this.listeners = new Map(); // full name -> [fn(value)]
    this.tree = null;
    for (const widget of QL.widgetsIn(root)) {
      for (const { attr, names } of widget.variables()) {
        for (const name of names) {
          if (!this.links.has(name)) this.links.set(name, []);
          this.links.get(name).push({ widget, attr });
        }
      }
    }
  }
  on(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(fn);
  }
  // The first tree: every linked element receives the value it names.
  attach(tree) {
    this.tree = tree;
    this.deliver(Array.from(new Set([...this.links.keys(), ...this.listeners.keys()])));
  }
  deliver(names) {
    if (!this.tree) return;
    for (const name of names) {
      if (!this.tree.has(name)) continue;
      const value = this.tree.value(name);
      for (const { widget, attr } of this.links.get(name) || []) widget.setVariable(attr, name, value);
      for (const fn of this.listeners.get(name) || []) fn(value);
    }
  }
}
