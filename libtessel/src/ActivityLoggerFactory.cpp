/*
 * Maps the protocol of a log URL to a writer factory and picks the writer for a request. Lookups
 * copy the factory under the mutex and call it outside, so a slow factory never blocks
 * registration. Requests of the application itself bypass URLs and get an in-memory writer.
 */
#include "ActivityLoggerFactory.h"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>
#include <utility>

#include "ActivityProfilerController.h"
#include "Logger.h"
#include "output_json.h"
#include "output_membuf.h"

namespace libtessel {

namespace {

constexpr std::string_view kProtocolSeparator = "://";

// Lower-casing both stored and looked-up protocols makes "FILE" and "file" one key.
std::string lowerCase(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Through unsigned char: tolower of a negative char (a byte above 0x7F) is undefined.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

bool ActivityLoggerFactory::addProtocol(const std::string& protocol, FactoryFunc factory) {
  const std::string key = lowerCase(protocol);
  std::lock_guard<std::mutex> guard(mutex_);
  // Tells the caller whether an earlier factory was replaced, which drives the overwrite warning.
  const bool replaced = factories_.contains(key);
  factories_[key] = std::move(factory);
  return replaced;
}

std::unique_ptr<ActivityLogger> ActivityLoggerFactory::makeLogger(const std::string& url) const {
  const size_t pos = url.find(kProtocolSeparator);
  const std::string protocol = pos == std::string::npos ? url : url.substr(0, pos);
  const std::string rest =
      pos == std::string::npos ? url : url.substr(pos + kProtocolSeparator.size());
  FactoryFunc factory;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = factories_.find(lowerCase(protocol));
    if (it != factories_.end()) {
      factory = it->second;
    }
  }
  // An empty stored function counts as no registration.
  if (!factory) {
    throw std::invalid_argument(
        fmt::format("No logger registered for the {} protocol prefix", protocol));
  }
  std::unique_ptr<ActivityLogger> logger = factory(rest);
  // Callers write to what they get; a factory that makes nothing is the embedder's error.
  if (logger == nullptr) {
    throw std::invalid_argument(
        fmt::format("The logger factory for the {} protocol made no writer", protocol));
  }
  return logger;
}

std::unique_ptr<ActivityLogger> ActivityProfilerController::makeLogger(const Config& config) {
  if (config.isClientRequest()) {
    return std::make_unique<MemoryTraceLogger>(config);
  }
  return loggerFactory().makeLogger(config.activitiesLogUrl());
}

ActivityLoggerFactory& ActivityProfilerController::loggerFactory() {
  // Never destroyed: threads still writing traces at exit use it.
  static auto* const factory = [] {
    auto* made = new ActivityLoggerFactory();
    made->addProtocol(
        "file", [](const std::string& path) { return std::make_unique<ChromeTraceLogger>(path); });
    return made;
  }();
  return *factory;
}

void ActivityProfilerController::addLoggerFactory(const std::string& protocol,
                                                  ActivityLoggerFactory::FactoryFunc factory,
                                                  bool warnOnOverwrite) {
  if (loggerFactory().addProtocol(protocol, std::move(factory)) && warnOnOverwrite) {
    LOG(WARNING) << "Overwriting logger factory for protocol: " << protocol;
  }
}

void registerLoggerFactory(const std::string& protocol,
                           ActivityLoggerFactory::FactoryFunc factory) {
  ActivityProfilerController::addLoggerFactory(protocol, std::move(factory), true);
}

}  // namespace libtessel
