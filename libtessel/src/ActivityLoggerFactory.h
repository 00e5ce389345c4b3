// The trace-writer factory: maps the protocol of a log URL ("file:///tmp/trace.json") to a
// function that makes the writer for the rest of the URL.
//
// One process-wide instance lives behind ActivityProfilerController::loggerFactory(), with the
// "file" protocol registered; the on-demand handler and saved in-memory traces ask it for
// writers, embedders add protocols through registerLoggerFactory (Registration.h). Protocols match
// whatever their case. Thread-safe: the map has its own mutex, and writer functions run outside it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libtessel/ActivityLogger.h"
#include "libtessel/Registration.h"

namespace libtessel {

class ActivityLoggerFactory {
 public:
  // Makes a writer for the URL without its "<protocol>://" prefix. May throw; the exception
  // reaches whoever asked for the writer.
  using FactoryFunc = std::function<std::unique_ptr<ActivityLogger>(const std::string& url)>;

  // Stores the factory under the lower-cased protocol, replacing an earlier one; an empty
  // function is stored too and then counts as none. Answers whether one was there before.
  bool addProtocol(const std::string& protocol, FactoryFunc factory);

  // The writer for `url`: the protocol is the text before the first "://", or the whole URL
  // when it has none. Throws std::invalid_argument "No logger registered for the <protocol>
  // protocol prefix" (the protocol as the URL spells it) when no callable is registered.
  std::unique_ptr<ActivityLogger> makeLogger(const std::string& url) const;

 private:
  std::map<std::string, FactoryFunc> factories_;  // guarded by mutex_
  mutable std::mutex mutex_;
};

}  // namespace libtessel
