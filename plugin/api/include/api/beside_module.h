#pragma once
// Loading of a library that ships beside the plug-in (the wrapper library): first from the folder
// of the plug-in's own file, by absolute path; when that fails, by bare file name through the
// system's search. Never a relative path, never the current folder. [control-thread]

#include <string>

#include "platform/dynlib.h"

namespace api {

// `module_address` is any address inside the module whose folder is searched (a function of the
// plug-in); `file_name` a bare file name (a name with a path separator is refused).
platform::LoadResult LoadLibraryBesideModule(const void* module_address, const std::string& file_name);

}  // namespace api
