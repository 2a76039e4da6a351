#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/tray.h"
#include "parameters/product_info.h"

// The program entry: options, elevation, title, the single-instance lock, the tray, then the
// manager's main sequence. [main thread]

namespace tolm {

// "QUIRAL VELDOR.NX (Driver Mode)", with " - Administrator" when elevated.
std::string TitleFor(bool elevated);

// Fills the tray once it is ready: the icon, the title as its tooltip, "Open", a separator and
// "Close". A left click and "Open" show the window and bring it to the front; "Close" closes it
// (also while a close only hides it) and ends the tray's loop. [tray thread]
void OnSystrayReady(Tray& tray, const std::string& title);

// What the entry builds on; tests replace both.
struct EntryParts {
    std::function<std::unique_ptr<Tray>()> newTray = NewSystemTray;
    // The main sequence with the product record and the options as settled.
    std::function<int(ProductInfo product, const Options& options)> tolmmain;
};

EntryParts DefaultEntryParts();

// Runs the program with the arguments after its name; returns the exit code.
int RunProgram(const std::vector<std::string>& arguments, EntryParts parts = DefaultEntryParts());

}  // namespace tolm
