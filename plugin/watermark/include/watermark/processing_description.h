#pragma once
// The processing description: the XML text through which the plug-in tells the host its
// variables (scales, the object's preset and status variables, the pages that show them,
// where the object sits in the JSON form, the status-bar entries). The variable ids are the
// member names of the JSON form of WmState (watermark/wm_state.h).
//
// The plug-in never parses the text; it hands it out unchanged.

namespace watermark {

// [any-thread] The constant, zero-terminated UTF-8 text. It has static storage duration and
// every call answers the same pointer; nobody frees it.
const char* GetProcessDescriptionXML() noexcept;

}  // namespace watermark
