#pragma once

#include "logcore/record.h"

namespace logcore {

// Receives the records that pass a logger's severity test, in the order of the logger's appender list.
// [any-thread] write may be called from several threads at once; an appender that is not safe for
// that serialises inside write. write must not throw: a failing appender drops the record.
class IAppender {
  public:
    virtual ~IAppender() = default;

    // The record and its texts are valid only for the duration of the call.
    virtual void write(const Record& record) = 0;
};

}  // namespace logcore
