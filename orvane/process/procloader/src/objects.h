/*
 * Each maker reports failure through its Result, so the caller checks that before taking the
 * object. Parameters and web servers come back with shared ownership, while buses, converters and
 * instances have a single owner.
 */
#pragma once
// The makers of the objects a Process hands out, each over its own copy of the record.

#include <cstdint>
#include <memory>
#include <string>

#include "procloader/instance.h"
#include "procloader/parameters.h"
#include "record.h"

namespace procloader {

// Gives kFailedText when the library returns a null object.
Result<std::shared_ptr<Parameters>> newParameters(const ProcessRecord& p);
Result<std::unique_ptr<Bus>> newBus(const ProcessRecord& p);
// Passes a, b and c on unchanged; a null converter from the library gives kNoConverterText.
Result<std::unique_ptr<AudioConverter>> newAudioConverter(const ProcessRecord& p, SampleFormat format,
                                                          std::int64_t a, std::int64_t b, std::int64_t c,
                                                          ConverterTargetMode mode);

struct InstanceTexts {
    std::string text1, text2, text3, text4;
};
// Takes a share in params, so the caller may drop its own pointer afterwards.
Result<std::unique_ptr<Instance>> createInstance2(const ProcessRecord& p, const InstanceTexts& texts,
                                                  std::shared_ptr<Parameters> params,
                                                  const std::string& storageFolder,
                                                  std::uint32_t updateArgument, std::uint32_t framesPerChunk);
// A server of no instance.
Result<std::shared_ptr<WebServer>> newWebServerTcp2(const ProcessRecord& p, std::uint32_t a, std::uint32_t b,
                                                    const std::string& text, std::uint32_t n,
                                                    const Parameters& params);

}  // namespace procloader
