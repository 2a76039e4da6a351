/*
 * Keeps one fixed-size name per thread and lets a scope swap it and put the old one back. The
 * scope object copies the whole buffer before it sets its own name, and its destructor writes that
 * copy back only when the name really changed.
 */
#include "api/instance_name.h"

#include <cstring>

namespace api {

namespace {

// Zero-filled on first use by each thread: the empty context.
char* ThreadBuffer() {
    thread_local char buffer[kInstanceNameSize] = {};
    return buffer;
}

}  // namespace

bool SetThreadInstanceName(const char* name) {
    char* buffer = ThreadBuffer();
    if (name == nullptr) name = "";
    if (std::strncmp(name, buffer, kInstanceNameSize) == 0) return false;
    const std::size_t length = ::strnlen(name, kInstanceNameSize - 1);
    std::memcpy(buffer, name, length);
    // At most kInstanceNameSize - 1 bytes were copied, so clearing the rest always leaves a
    // terminator.
    std::memset(buffer + length, 0, kInstanceNameSize - length);
    return true;
}

void SaveThreadInstanceName(char (&saved)[kInstanceNameSize]) {
    std::memcpy(saved, ThreadBuffer(), kInstanceNameSize);
}

std::string_view ThreadInstanceName() {
    const char* buffer = ThreadBuffer();
    return std::string_view(buffer, ::strnlen(buffer, kInstanceNameSize));
}

ScopedInstanceName::ScopedInstanceName(const char* name) {
    SaveThreadInstanceName(saved_);
    changed_ = SetThreadInstanceName(name);
}

ScopedInstanceName::~ScopedInstanceName() {
    if (changed_) SetThreadInstanceName(saved_);
}

}  // namespace api
