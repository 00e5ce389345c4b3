// Agents (the CPU and each GPU) as the SDK describes them, and the query that lists them.
//
// Included through <rocprofiler-sdk/rocprofiler.h>. The version-0 record has a fixed layout
// (312 bytes, the GPU index at byte 288) that tools copy and read by offset.
#pragma once

#include <rocprofiler-sdk/fwd.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum rocprofiler_agent_version_t {
  ROCPROFILER_AGENT_INFO_VERSION_NONE = 0,
  ROCPROFILER_AGENT_INFO_VERSION_0 = 1,
  ROCPROFILER_AGENT_INFO_VERSION_LAST
} rocprofiler_agent_version_t;

typedef enum rocprofiler_agent_type_t {
  ROCPROFILER_AGENT_TYPE_NONE = 0,
  ROCPROFILER_AGENT_TYPE_CPU = 1,
  ROCPROFILER_AGENT_TYPE_GPU = 2,
  ROCPROFILER_AGENT_TYPE_LAST
} rocprofiler_agent_type_t;

typedef struct rocprofiler_agent_v0_t {
  uint64_t size;  // sizeof(rocprofiler_agent_v0_t)
  rocprofiler_agent_id_t id;
  rocprofiler_agent_type_t type;
  uint32_t cpu_cores_count;
  uint32_t simd_count;
  uint32_t mem_banks_count;
  uint32_t caches_count;
  uint32_t io_links_count;
  uint32_t cpu_core_id_base;
  uint32_t simd_id_base;
  uint32_t max_waves_per_simd;
  uint32_t lds_size_in_kb;
  uint32_t gds_size_in_kb;
  uint32_t num_gws;
  uint32_t wave_front_size;
  uint32_t num_xcc;
  uint32_t cu_count;
  uint32_t array_count;
  uint32_t num_shader_banks;
  uint32_t simd_arrays_per_engine;
  uint32_t cu_per_simd_array;
  uint32_t simd_per_cu;
  uint32_t max_slots_scratch_cu;
  uint32_t gfx_target_version;
  uint16_t vendor_id;
  uint16_t device_id;
  uint32_t location_id;
  uint32_t domain;
  uint32_t drm_render_minor;
  uint32_t num_sdma_engines;
  uint32_t num_sdma_xgmi_engines;
  uint32_t num_sdma_queues_per_engine;
  uint32_t num_cp_queues;
  uint32_t max_engine_clk_ccompute;
  uint32_t max_engine_clk_fcompute;
  const char* name;
  const char* vendor_name;
  const char* product_name;
  const char* model_name;
  uint32_t node_id;
  // Index among all agents.
  int32_t logical_node_id;
  uint8_t reserved0[104];
  // Index among the agents of the same type: the GPU index for GPUs.
  int32_t logical_node_type_id;
  uint32_t reserved1;
  uint64_t reserved2[2];
} rocprofiler_agent_v0_t;

typedef rocprofiler_agent_v0_t rocprofiler_agent_t;

#ifdef __cplusplus
static_assert(sizeof(rocprofiler_agent_v0_t) == 312, "agent record layout");
static_assert(offsetof(rocprofiler_agent_v0_t, logical_node_type_id) == 288, "GPU index offset");
#endif

// Receives every agent at once: `agents` points to `num_agents` records of the given version.
// A status other than success ends the query with that status.
typedef rocprofiler_status_t (*rocprofiler_query_available_agents_cb_t)(
    rocprofiler_agent_version_t version, const void** agents, size_t num_agents, void* user_data);

// Lists the agents, CPU first, then one per GPU. `agent_size` must be the size of the
// record of `version`, else ROCPROFILER_STATUS_ERROR_INCOMPATIBLE_ABI.
rocprofiler_status_t rocprofiler_query_available_agents(rocprofiler_agent_version_t version,
                                                        rocprofiler_query_available_agents_cb_t cb,
                                                        size_t agent_size, void* user_data);

#ifdef __cplusplus
}  // extern "C"
#endif
