#pragma once
// An instance store for tests and benchmarks of what only looks instances up (the server's proxy):
// every other call does nothing and answers empty. A subclass gives `GetDevice`.

#include <string>
#include <vector>

#include "devices/devices.h"

namespace devices::testing {

class LookupStore : public DeviceManager {
  public:
    void SetWebView(tolm::WebView*) override {}
    std::vector<Device> GetAllDevices() const override { return {}; }
    int GetDevicesCount() const override { return 0; }
    Result<Device> GetDeviceAt(int) const override { return {}; }
    Result<int> GetDeviceDriverIdx(const std::string&) const override { return {}; }
    std::vector<WebDevice> GetAllWebDevices() const override { return {}; }
    Result<Device> AddDevice(const Device&) override { return {}; }
    Result<Device> UpdateDevice(const Device&) override { return {}; }
    winregistry::Status RemoveDevice(const std::string&) override { return {}; }
    winregistry::Status RemoveAllDevices() override { return {}; }
    void LockRegistry() override {}
    void UnlockRegistry() override {}
    Result<WebDevice> AddWebDevice(const WebDevice&) override { return {}; }
    Result<WebDevice> UpdateWebDevice(const WebDevice&) override { return {}; }
};

}  // namespace devices::testing
