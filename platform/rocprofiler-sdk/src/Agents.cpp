/*
 * Builds the agent records the SDK reports: by default a CPU record and then one GPU record per
 * simulated device, otherwise a list installed through overrideAgents until resetAgents clears it.
 * A process-wide State holds the list, the reported version and the GPU names; currentAgents
 * copies the list under its mutex, and agentHandle maps a device index to a handle.
 */
#include "Agents.h"

#include <sim/hip_trace_hook.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace rocprofsim::detail {
namespace {

constexpr std::uint64_t kCpuAgentHandle = 0x5000;
// GPU device i gets 0x6000 + i, so device 2 is 0x6002; agentHandle answers 0 for a device with no
// agent.
constexpr std::uint64_t kFirstGpuAgentHandle = 0x6000;

struct State {
  std::mutex mutex;
  std::optional<std::vector<rocprofiler_agent_v0_t>> custom;  // guarded by mutex
  // Mirrors custom.has_value() and is written under the mutex with release order, so agentHandle
  // can read it with acquire order and lock only when a list is installed.
  std::atomic<bool> hasCustom{false};                         // custom is set
  std::atomic<rocprofiler_agent_version_t> version{ROCPROFILER_AGENT_INFO_VERSION_0};
  std::vector<std::string*> gpuNames;  // guarded by mutex; never freed, records point here
};

// Never destroyed: records handed out keep pointing at its names.
State& state() {
  static State* instance = new State;
  return *instance;
}

// Callers hold the mutex. Names are created on demand up to the requested device, each as its own
// heap string, so earlier c_str() pointers stay valid when the vector grows.
const char* gpuName(State& s, int device) {
  while (static_cast<int>(s.gpuNames.size()) <= device) {
    char text[48];
    std::snprintf(text, sizeof(text), "Tessel Simulated GPU %zu", s.gpuNames.size());
    s.gpuNames.push_back(new std::string(text));
  }
  return s.gpuNames[static_cast<std::size_t>(device)]->c_str();
}

// The record is value-initialized, so every field not set here, reserved bytes and name pointers
// included, is zero or null.
rocprofiler_agent_v0_t baseRecord(rocprofiler_agent_type_t type, int node, int typeIndex) {
  rocprofiler_agent_v0_t agent{};
  agent.size = sizeof(agent);
  agent.type = type;
  agent.node_id = static_cast<std::uint32_t>(node);
  agent.logical_node_id = node;
  agent.logical_node_type_id = typeIndex;
  agent.vendor_name = "Tessel";
  return agent;
}

std::vector<rocprofiler_agent_v0_t> defaultAgents(State& s) {
  std::vector<rocprofiler_agent_v0_t> agents;
  rocprofiler_agent_v0_t cpu = baseRecord(ROCPROFILER_AGENT_TYPE_CPU, 0, 0);
  cpu.id.handle = kCpuAgentHandle;
  cpu.cpu_cores_count = 64;
  cpu.name = "Tessel Simulated CPU";
  cpu.product_name = cpu.name;
  cpu.model_name = "cpu";
  agents.push_back(cpu);
  const int gpus = hipsim::simulatedDeviceCount();
  for (int i = 0; i < gpus; ++i) {
    // The CPU takes node 0, so GPU i is node i + 1 with type index i; its cu_count is 104 + 2i,
    // which gives 106 for GPU 1.
    rocprofiler_agent_v0_t gpu = baseRecord(ROCPROFILER_AGENT_TYPE_GPU, i + 1, i);
    gpu.id.handle = kFirstGpuAgentHandle + static_cast<std::uint64_t>(i);
    gpu.simd_count = 416;
    gpu.wave_front_size = 64;
    gpu.cu_count = 104 + 2 * static_cast<std::uint32_t>(i);
    gpu.name = "gfxsim";
    gpu.product_name = gpuName(s, i);
    gpu.model_name = "sim";
    agents.push_back(gpu);
  }
  return agents;
}

}  // namespace

std::vector<rocprofiler_agent_v0_t> currentAgents() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.custom ? *s.custom : defaultAgents(s);
}

void overrideAgents(std::optional<std::vector<rocprofiler_agent_v0_t>> agents) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.custom = std::move(agents);
  s.hasCustom.store(s.custom.has_value(), std::memory_order_release);
}

rocprofiler_agent_version_t reportedAgentVersion() noexcept {
  return state().version.load(std::memory_order_relaxed);
}

void setReportedAgentVersion(rocprofiler_agent_version_t version) noexcept {
  state().version.store(version, std::memory_order_relaxed);
}

std::uint64_t agentHandle(int device) noexcept {
  State& s = state();
  // The default list follows from the device count: no lock on the record path.
  if (!s.hasCustom.load(std::memory_order_acquire)) {
    if (device < 0) {
      return kCpuAgentHandle;
    }
    const bool known = device < hipsim::simulatedDeviceCount();
    return known ? kFirstGpuAgentHandle + static_cast<std::uint64_t>(device) : 0;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  // hasCustom can be cleared between its load and this lock, so the list is checked again here.
  if (!s.custom) {
    return 0;
  }
  // The first matching record wins, and a negative device asks for the CPU.
  for (const rocprofiler_agent_v0_t& agent : *s.custom) {
    const bool cpu = device < 0 && agent.type == ROCPROFILER_AGENT_TYPE_CPU;
    const bool gpu = device >= 0 && agent.type == ROCPROFILER_AGENT_TYPE_GPU &&
                     agent.logical_node_type_id == device;
    if (cpu || gpu) {
      return agent.id.handle;
    }
  }
  return 0;
}

void resetAgents() noexcept {
  overrideAgents(std::nullopt);
  setReportedAgentVersion(ROCPROFILER_AGENT_INFO_VERSION_0);
}

}  // namespace rocprofsim::detail
