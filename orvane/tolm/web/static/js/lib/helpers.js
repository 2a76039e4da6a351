// Small helpers shared by the page scripts.
var Helpers = {
  escapeHtml(text) {
    return String(text ?? "")
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  },
  upper(text) {
    return String(text ?? "").toUpperCase();
  },
  compareNames(a, b) {
    const x = Helpers.upper(a);
    const y = Helpers.upper(b);
    return x < y ? -1 : x > y ? 1 : 0;
  },
  // The first item of a comma-separated list, "" when there is none.
  firstItem(list) {
    return String(list ?? "").split(",")[0].trim();
  },
  isPortNumber(text) {
    return /^-?\d+$/.test(String(text).trim());
  },
  // Calls a function that the program bound into the page. A rejection is logged with the
  // function's name and passed on, so the caller can show it.
  go(name, ...args) {
    const fn = window[name];
    if (typeof fn !== "function") {
      console.error(name, "is not bound");
      return Promise.reject(name + " is not bound");
    }
    return Promise.resolve(fn(...args)).catch((error) => {
      console.error(name, error);
      throw error;
    });
  },
};
