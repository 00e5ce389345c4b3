// Cost of log call sites: the disabled paths that sit on hot code, and a made record that
// reaches one observer with its stderr copy filtered out.
#include <benchmark/benchmark.h>

#include "Logger.h"

namespace libtessel {
namespace {

class CountingObserver : public ILoggerObserver {
 public:
  void write(const std::string& message, LoggerOutputType) override { bytes_ += message.size(); }
  void reset() override {}
  void addDevice(const int64_t) override {}
  void setTraceDurationMS(const int64_t) override {}
  void addEventCount(const int64_t) override {}
  void addDestination(const std::string&) override {}
  void addMetadata(const std::string&, const std::string&) override {}

 private:
  size_t bytes_ = 0;
};

void BM_DisabledLog(benchmark::State& state) {
  Logger::severityLevel_ = ERROR;
  int64_t i = 0;
  for (auto _ : state) {
    LOG(INFO) << "value " << ++i;
  }
  benchmark::DoNotOptimize(i);
  Logger::severityLevel_ = VERBOSE;
}
BENCHMARK(BM_DisabledLog);

void BM_DisabledVlogByLevel(benchmark::State& state) {
  Logger::verboseLogLevel_ = -1;
  int64_t i = 0;
  for (auto _ : state) {
    VLOG(0) << "value " << ++i;
  }
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_DisabledVlogByLevel);

// Level and severity pass; only the module mask test fails.
void BM_DisabledVlogByModule(benchmark::State& state) {
  Logger::verboseLogLevel_ = 1;
  Logger::setVerboseLogModules({""});
  int64_t i = 0;
  for (auto _ : state) {
    VLOG(0) << "value " << ++i;
  }
  benchmark::DoNotOptimize(i);
  Logger::verboseLogLevel_ = -1;
  Logger::setVerboseLogModules({});
}
BENCHMARK(BM_DisabledVlogByModule);

void BM_RateLimitedPastLimit(benchmark::State& state) {
  Logger::severityLevel_ = USDT + 1;  // WARNING still counts; keeps stderr quiet
  CountingObserver observer;
  Logger::addLoggerObserver(&observer);
  int64_t i = 0;
  for (auto _ : state) {
    LOG_FIRST_N(WARNING, 10) << "value " << ++i;
  }
  Logger::removeLoggerObserver(&observer);
  benchmark::DoNotOptimize(i);
  Logger::severityLevel_ = VERBOSE;
}
BENCHMARK(BM_RateLimitedPastLimit);

void BM_MadeRecordToOneObserver(benchmark::State& state) {
  Logger::severityLevel_ = USDT + 1;
  CountingObserver observer;
  Logger::addLoggerObserver(&observer);
  int64_t i = 0;
  for (auto _ : state) {
    LOG_ALWAYS(INFO) << "value " << ++i;
  }
  Logger::removeLoggerObserver(&observer);
  Logger::severityLevel_ = VERBOSE;
}
BENCHMARK(BM_MadeRecordToOneObserver);

}  // namespace
}  // namespace libtessel

BENCHMARK_MAIN();
