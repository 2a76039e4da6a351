// quiral-vdriver: the stand-in virtual driver's daemon and its controls.
//
//   quiral-vdriver serve [--root DIR] [--owner PORT] [--paced]
//   quiral-vdriver [--address 127.0.0.1:PORT] add | remove ID | endpoint-state ENDPOINT STATE
//                  | late ID | sink ID | info ID | records | shutdown
//
// Without --root the daemon makes a temporary root and removes it at its end; it prints its
// address unless an owner is named. The controls find the daemon through --address, the setting
// QUIRAL_VDRIVER_ADDRESS, or the address file below QUIRAL_SYSTEM_ROOT.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon.h"
#include "vdriver/control.h"
#include "vdriver/stream.h"

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: quiral-vdriver serve [--root DIR] [--owner PORT] [--paced] [--first-number N]\n"
        "       quiral-vdriver [--address A] add | remove ID | endpoint-state ENDPOINT STATE | late ID\n"
        "                      | sink ID | info ID | records | shutdown\n");
    return 2;
}

int serve(const std::vector<std::string>& args) {
    // A daemon holds none of its starter's descriptors: a Windows test under Wine hands its
    // sockets down to the Linux programs it starts, and a copy held here would keep them open.
    ::close_range(3, ~0u, 0);
    vdriver::DaemonOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root" && i + 1 < args.size())
            options.root = args[++i];
        else if (args[i] == "--owner" && i + 1 < args.size())
            options.ownerPort = static_cast<std::uint16_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
        else if (args[i] == "--paced")
            options.paced = true;
        else if (args[i] == "--first-number" && i + 1 < args.size())
            options.firstNumber = static_cast<std::uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
        else
            return usage();
    }
    std::error_code ec;
    if (options.root.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "quiral-vdriver-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("quiral-vdriver: mkdtemp");
            return 1;
        }
        options.root = pattern;
        options.removeRoot = true;
    } else {
        std::filesystem::create_directories(options.root, ec);
    }
    return vdriver::runDaemon(options);
}

int fail(std::uint32_t error) {
    if (error == 0) return 0;
    std::fprintf(stderr, "quiral-vdriver: error 0x%X\n", error);
    return 1;
}

int control(const vdriver::Control& c, const std::vector<std::string>& args) {
    const std::string& what = args[0];
    const std::string arg = args.size() > 1 ? args[1] : std::string();
    if (what == "add") {
        std::string id;
        const std::uint32_t e = c.addDevice(id);
        if (e == 0) std::printf("%s\n", id.c_str());
        return fail(e);
    }
    if (what == "remove" && args.size() == 2) {
        bool restart = false;
        const std::uint32_t e = c.removeDevice(arg, &restart);
        if (e == 0 && restart) std::printf("refused: restart needed\n");
        return fail(e);
    }
    if (what == "endpoint-state" && args.size() == 3)
        return fail(
            c.setEndpointState(arg, static_cast<std::uint32_t>(std::strtoul(args[2].c_str(), nullptr, 0))));
    if (what == "late" && args.size() == 2) {
        std::uint64_t count = 0;
        const std::uint32_t e = c.lateCount(arg, count);
        if (e == 0) std::printf("%llu\n", static_cast<unsigned long long>(count));
        return fail(e);
    }
    if (what == "sink" && args.size() == 2) {
        const vdriver::SinkContents s = c.sink(arg);
        if (s.error == 0)
            std::printf("%s %zu frames\n", s.path.c_str(), s.samples.size() / vdriver::kChannels);
        return fail(s.error);
    }
    if (what == "info" && args.size() == 2) {
        const vdriver::NodeInfo n = c.nodeInfo(arg);
        if (n.error == 0)
            std::printf("bound %d open %d\n%s\n%s\n%s\n", n.bound, n.channelOpen, n.interfacePath.c_str(),
                        n.renderEndpoint.c_str(), n.captureEndpoint.c_str());
        return fail(n.error);
    }
    if (what == "records") {
        for (const auto& r : c.records())
            std::printf("%s\n", r.c_str());
        return 0;
    }
    if (what == "shutdown") return fail(c.shutdown());
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "serve") return serve({args.begin() + 1, args.end()});
    std::optional<vdriver::Address> address;
    if (args[0] == "--address" && args.size() >= 2) {
        address = platform::vdriver_wire::parseAddress(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    } else
        address = platform::vdriver_wire::configuredAddress();
    if (!address || args.empty()) {
        if (!address) std::fprintf(stderr, "quiral-vdriver: no daemon address\n");
        return usage();
    }
    return control(vdriver::Control(*address), args);
}
