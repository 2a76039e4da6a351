// bench-links: orvane_tolm_server orvane_tolm_devices_test_support orvane_boost
// The manager's WebSocket pass-through: 32 page connections, each sending one command and reading
// one answer every 20 ms, against a local echo server, first directly and then through the
// manager's proxy. Reports the latency per message of both (p50, p99), what the proxy adds, and
// the manager's CPU (the process's CPU time of the proxied pass beyond the direct one, in per
// cent of one core).
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/lookup_store.h"
#include "tolmserver/http_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kTunnels = 32;
constexpr auto kPeriod = std::chrono::milliseconds(20);
constexpr int kRounds = 50;  // one second of traffic a pass

// A WebSocket echo server on 127.0.0.1 with a thread of its own.
class EchoServer {
  public:
    EchoServer() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        asio::co_spawn(io_, Accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::awaitable<void> Accept() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, Echo(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> Echo(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        try {
            co_await ws.async_accept(asio::use_awaitable);
            beast::flat_buffer buffer;
            for (;;) {
                co_await ws.async_read(buffer, asio::use_awaitable);
                ws.text(ws.got_text());
                co_await ws.async_write(buffer.data(), asio::use_awaitable);
                buffer.consume(buffer.size());
            }
        } catch (const std::exception&) {
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// The store with the echo server as the one instance.
class OneInstance : public devices::testing::LookupStore {
  public:
    explicit OneInstance(std::uint32_t port) : port_(port) {}
    devices::Result<devices::Device> GetDevice(const std::string& id) const override {
        return {devices::Device{.UUID = id, .Name = id, .AdminPassword = {}, .Groups = {}, .HttpPort = port_},
                std::nullopt};
    }
    int GetDevicesCount() const override { return 1; }

  private:
    std::uint32_t port_;
};

struct Pass {
    std::vector<double> latencies;  // microseconds
    double cpuSeconds = 0;
};

// Every tunnel on a thread of its own, paced at one command per period.
Pass Run(std::uint16_t port, const std::string& target) {
    std::vector<std::vector<double>> perTunnel(kTunnels);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::clock_t cpuStart = std::clock();
    std::vector<std::thread> threads;
    for (int t = 0; t < kTunnels; ++t) {
        threads.emplace_back([&, t] {
            asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
            ws.next_layer().set_option(tcp::no_delay(true));
            ws.handshake(host, target);
            const std::string command = R"({"get":{"level":null},"tunnel":)" + std::to_string(t) + "}";
            beast::flat_buffer buffer;
            auto next = Clock::now();
            for (int round = 0; round < kRounds; ++round) {
                std::this_thread::sleep_until(next);  // pacing, as the page's refresh timer does
                next += kPeriod;
                const auto sent = Clock::now();
                ws.write(asio::buffer(command));
                ws.read(buffer);
                buffer.consume(buffer.size());
                perTunnel[t].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
            ws.close(websocket::close_code::normal);
        });
    }
    for (auto& thread : threads)
        thread.join();
    Pass pass;
    pass.cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    for (auto& list : perTunnel)
        pass.latencies.insert(pass.latencies.end(), list.begin(), list.end());
    std::sort(pass.latencies.begin(), pass.latencies.end());
    return pass;
}

double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

void BM_ProxyWebSocketTunnels(benchmark::State& state) {
    EchoServer echo;
    OneInstance store(echo.Port());
    tolm::Router router;
    router.DevProxy(store);
    tolm::ServerHandler manager(std::move(router));
    Pass direct;
    Pass proxied;
    double wall = 0;
    for (auto _ : state) {
        direct = Run(echo.Port(), "/wsorvane");
        const auto start = Clock::now();
        proxied = Run(manager.Port(), "/dev/echo/wsorvane");
        wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
    }
    state.counters["direct_p50_us"] = Quantile(direct.latencies, 0.50);
    state.counters["direct_p99_us"] = Quantile(direct.latencies, 0.99);
    state.counters["proxied_p50_us"] = Quantile(proxied.latencies, 0.50);
    state.counters["proxied_p99_us"] = Quantile(proxied.latencies, 0.99);
    state.counters["added_p50_us"] = Quantile(proxied.latencies, 0.50) - Quantile(direct.latencies, 0.50);
    state.counters["added_p99_us"] = Quantile(proxied.latencies, 0.99) - Quantile(direct.latencies, 0.99);
    state.counters["manager_cpu_pct"] =
        wall > 0 ? 100.0 * (proxied.cpuSeconds - direct.cpuSeconds) / wall : 0;
    manager.Close();
}
BENCHMARK(BM_ProxyWebSocketTunnels)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
