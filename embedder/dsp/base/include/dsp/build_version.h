#pragma once

// Version texts compiled into the signal-processing core. All returned texts
// are static and never change: safe from any thread.

// "9.0.0"
const char* GetProductVersion();
// "45695058"
const char* GetBuildRevision();
// The core's build text, "<version>.<revision> - Build: <date> <time>",
// formed once on first use.
const char* GetBuildString();
