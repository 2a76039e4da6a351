#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "windowstools/main_window.h"

// The window-state file: where the manager's window was, its size, whether it was maximised, and
// the page's theme and refresh rate, per user. One program-wide record, loaded at start, changed by
// the window's reports and two page functions, saved when the program ends normally and before it
// restarts itself elevated. [window thread] every member; no lock (nothing else touches it).

namespace tolm {

// A negative position or size leaves that part of the placement to the system.
struct WndPos {
    std::int32_t Left = -1;
    std::int32_t Top = -1;
    std::int32_t Width = 1024;
    std::int32_t Height = 800;
    bool Maximize = true;
};

// The page's own settings (not the per-user registry record of the same name).
struct UserParameters {
    std::string Theme;
    std::int32_t RefreshRate = 0;
};

// Load's failure: code 1 when the file cannot be read, 2 when it does not parse (or a value has
// the wrong type; the other values are read all the same).
struct FileConfigError {
    int Code = 0;
    std::string Err;
    // "status %d: err %v"
    std::string text() const;
};

class FileConfig {
  public:
    WndPos Main;
    UserParameters UserParam;

    // Sets the defaults and finds the file in QUIRAL/<appName> of the user's application-data
    // folder (made when missing); imports a legacy INI file once, or loads the JSON file. A folder
    // that cannot be found or made is fatal: "Failed to create directory %v", exit code 1.
    void Initialize(const std::string& appName);
    // The same below a given application-data folder (tests).
    void InitializeIn(const std::filesystem::path& appData, const std::string& appName);

    std::optional<FileConfigError> Load();
    // Writes the record as JSON (tab-indented), replacing the file only once the whole text is
    // written; the error's text on failure, also when there is no file name.
    std::optional<std::string> Save() const;
    // Reads "width", "height", "left", "top" and "maximize" of the INI file's section "main" into
    // Main; an unreadable or malformed file changes nothing. A build without the INI reader
    // (QUIRAL_HAVE_INIH unset: the Windows build here) reads nothing.
    void LoadOldINI(const std::string& path);
    // Connects the window's reports to Main and applies the saved placement.
    void HandleWindowSizePos(windowstools::IMainWindow& window);

    const std::filesystem::path& fileName() const { return fileName_; }

  private:
    std::filesystem::path fileName_;
};

}  // namespace tolm
