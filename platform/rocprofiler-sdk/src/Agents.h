// The agents the simulated SDK lists: the CPU agent, then one GPU agent per simulated GPU,
// unless a test set its own list.
//
// Used by the agent query, the tracer (agent ids of records) and the controls. Thread-safe;
// the text fields of the default records point to storage that lives for the process.
#pragma once

#include <rocprofiler-sdk/agent.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace rocprofsim::detail {

// The agent list now.
std::vector<rocprofiler_agent_v0_t> currentAgents();
// A test's list, or nullopt for the default one.
void overrideAgents(std::optional<std::vector<rocprofiler_agent_v0_t>> agents);

// The version the query reports with the records.
rocprofiler_agent_version_t reportedAgentVersion() noexcept;
void setReportedAgentVersion(rocprofiler_agent_version_t version) noexcept;

// The id of GPU `device`'s agent (the CPU agent for -1) in the current list; 0 if none.
std::uint64_t agentHandle(int device) noexcept;

void resetAgents() noexcept;

}  // namespace rocprofsim::detail
