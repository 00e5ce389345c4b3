// The datagram layer's costs on the loader thread: a receive with nothing waiting
// (every poll's reply wait starts with it) and one send-receive round trip.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "ipcfabric/FabricManager.h"

namespace {

using vigild::ipcfabric::FabricManager;
using vigild::ipcfabric::Message;

std::string benchName(const char* tag) {
  return "tessel-bench-" + std::to_string(getpid()) + "-" + tag;
}

void BM_RecvIdle(benchmark::State& state) {
  auto receiver = FabricManager::factory(benchName("idle"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(receiver->recv());
  }
}
BENCHMARK(BM_RecvIdle);

void BM_RoundTrip(benchmark::State& state) {
  const std::string name = benchName("receiver");
  auto receiver = FabricManager::factory(name);
  auto sender = FabricManager::factory(benchName("sender"));
  const std::string payload(state.range(0), 'x');
  const auto msg = Message::make("req", payload.data(), payload.size());
  for (auto _ : state) {
    sender->sync_send(*msg, name, 0, 0);
    receiver->recv();
    benchmark::DoNotOptimize(receiver->pop_message());
  }
}
BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
