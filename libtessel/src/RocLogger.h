// Pieces of the ROCm tracer that do not depend on rocprofiler-sdk: the two kinds of external
// correlation ids and the filter list of HIP runtime API operations.
//
// The tracer (RocprofLogger) and the GPU facade use CorrelationDomain to index their stacks
// and pair lists. ApiIdList is filled once while the tool initialises, on that thread, and
// is not locked: it must not be changed while another thread reads it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace RocLogger {

// The kinds of external ids the framework pushes: its CPU operations and user annotations.
enum class CorrelationDomain : uint32_t {
  DEFAULT = 0,
  USER = 1,
};

inline constexpr size_t kCorrelationDomainCount = 2;

}  // namespace RocLogger

// A set of HIP runtime API operation numbers. With invert set (the default) the set names
// the operations to leave out, so contains() answers whether an operation is traced.
class ApiIdList {
 public:
  ApiIdList();
  virtual ~ApiIdList() = default;

  // The operation number of a name; 0 when the name is unknown.
  virtual uint32_t mapName(const std::string& name) = 0;

  // Both ignore a name that maps to 0.
  void add(const std::string& name);
  void remove(const std::string& name);

  bool contains(uint32_t id) const;

  // There are no user preferences to load yet.
  void loadUserPrefs() {}

 private:
  std::unordered_map<uint32_t, uint32_t> ids_;
  bool invert_;
};
