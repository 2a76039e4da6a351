#pragma once

#include <string>

namespace platform {

// Reads the whole file at `utf8Path` (UTF-8) into `data`, in binary. On failure answers false
// with the C library's text for the reason in `reason` ("No such file or directory"); a folder
// is no file. The file is not kept open and is never inherited. [any-thread]
bool readWholeFile(const std::string& utf8Path, std::string& data, std::string& reason);

}  // namespace platform
