// Theme sets and the refresh rate, as kept in the browser's local storage. Loaded in the head,
// before anything is drawn, so the page never shows without its theme.
var Style = (function () {
  // Names that earlier versions stored.
  const LEGACY = {
    quiral_dark_highcontrast: "round_dark",
    quiral_default: "round_white",
    quiral_white: "round_white",
  };
  const FALLBACK = "round_dark";
  const RATES = [20, 50, 100];
  let current = FALLBACK;
  let cache = new Map();

  function sets() {
    return Array.from(document.querySelectorAll("link.theme-set"));
  }

  function resolve(name) {
    if (!name) return FALLBACK;
    if (Object.prototype.hasOwnProperty.call(LEGACY, name)) return LEGACY[name];
    return sets().some((link) => link.dataset.theme === name) ? name : FALLBACK;
  }

  return {
    activate() {
      current = resolve(localStorage.getItem("theme"));
      for (const link of sets()) link.disabled = link.dataset.theme !== current;
      document.documentElement.dataset.theme = current;
      return current;
    },
    current() {
      return current;
    },
    // The theme sets by display name, sorted by it.
    list() {
      return sets()
        .map((link) => ({ path: link.dataset.theme, name: link.dataset.name }))
        .sort((a, b) => a.name.localeCompare(b.name));
    },
    refreshRate() {
      const rate = Number(localStorage.getItem("refreshrate"));
      return RATES.includes(rate) ? rate : 20;
    },
    rates: RATES,
    // A theme colour that script draws with; cached until the theme changes.
    color(variable) {
      if (!cache.has(variable)) {
        cache.set(variable, getComputedStyle(document.documentElement).getPropertyValue(variable).trim());
      }
      return cache.get(variable);
    },
    clearCache() {
      cache = new Map();
    },
  };
})();
