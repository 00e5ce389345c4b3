// Tables of the tracing kinds and their operations by name, built from the SDK's name
// queries: entry k of a table describes the kind with value k, and entry.operations[op] names
// operation op of that kind. Kinds or operations the SDK does not list leave an entry with an
// empty name (or a shorter table).
//
// Header code: each call builds a fresh table; the names point to text the SDK keeps for the
// life of the process. A table is a plain value, safe to read from any thread.
#pragma once

#include <rocprofiler-sdk/rocprofiler.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace rocprofiler::sdk {

template <typename KindT>
struct name_info_entry {
  KindT value{};
  std::string_view name;
  std::vector<std::string_view> operations;
};

template <typename KindT>
class name_info {
 public:
  using value_type = name_info_entry<KindT>;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Throws std::out_of_range for a kind beyond the table.
  const value_type& at(std::size_t kind) const { return items_.at(kind); }
  const value_type& operator[](std::size_t kind) const { return items_[kind]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  value_type& emplace(KindT kind, std::string_view name) {
    const auto index = static_cast<std::size_t>(kind);
    if (items_.size() <= index) {
      items_.resize(index + 1);
    }
    items_[index].value = kind;
    items_[index].name = name;
    return items_[index];
  }

  static void emplace_operation(value_type& entry, rocprofiler_tracing_operation_t op,
                                std::string_view name) {
    const auto index = static_cast<std::size_t>(op);
    if (entry.operations.size() <= index) {
      entry.operations.resize(index + 1);
    }
    entry.operations[index] = name;
  }

 private:
  std::vector<value_type> items_;
};

using callback_name_info = name_info<rocprofiler_callback_tracing_kind_t>;
using buffer_name_info = name_info<rocprofiler_buffer_tracing_kind_t>;

namespace detail {

// The two families of name queries, so one builder serves both.
struct callback_queries {
  using kind_t = rocprofiler_callback_tracing_kind_t;
  static constexpr auto iterate_kinds = &rocprofiler_iterate_callback_tracing_kinds;
  static constexpr auto iterate_operations = &rocprofiler_iterate_callback_tracing_kind_operations;
  static constexpr auto kind_name = &rocprofiler_query_callback_tracing_kind_name;
  static constexpr auto operation_name = &rocprofiler_query_callback_tracing_kind_operation_name;
};

struct buffer_queries {
  using kind_t = rocprofiler_buffer_tracing_kind_t;
  static constexpr auto iterate_kinds = &rocprofiler_iterate_buffer_tracing_kinds;
  static constexpr auto iterate_operations = &rocprofiler_iterate_buffer_tracing_kind_operations;
  static constexpr auto kind_name = &rocprofiler_query_buffer_tracing_kind_name;
  static constexpr auto operation_name = &rocprofiler_query_buffer_tracing_kind_operation_name;
};

template <typename Q>
name_info<typename Q::kind_t> build_names() {
  using kind_t = typename Q::kind_t;
  std::vector<kind_t> kinds;
  Q::iterate_kinds(
      [](kind_t kind, void* data) -> int {
        static_cast<std::vector<kind_t>*>(data)->push_back(kind);
        return 0;
      },
      &kinds);

  name_info<kind_t> table;
  for (const kind_t kind : kinds) {
    const char* name = nullptr;
    uint64_t length = 0;
    if (Q::kind_name(kind, &name, &length) != ROCPROFILER_STATUS_SUCCESS || name == nullptr) {
      continue;
    }
    auto& entry = table.emplace(kind, std::string_view(name, length));
    std::vector<rocprofiler_tracing_operation_t> ops;
    Q::iterate_operations(
        kind,
        [](kind_t, rocprofiler_tracing_operation_t op, void* data) -> int {
          static_cast<std::vector<rocprofiler_tracing_operation_t>*>(data)->push_back(op);
          return 0;
        },
        &ops);
    for (const rocprofiler_tracing_operation_t op : ops) {
      const char* op_name = nullptr;
      uint64_t op_length = 0;
      if (Q::operation_name(kind, op, &op_name, &op_length) == ROCPROFILER_STATUS_SUCCESS &&
          op_name != nullptr) {
        name_info<kind_t>::emplace_operation(entry, op, std::string_view(op_name, op_length));
      }
    }
  }
  return table;
}

}  // namespace detail

inline callback_name_info get_callback_tracing_names() {
  return detail::build_names<detail::callback_queries>();
}

inline buffer_name_info get_buffer_tracing_names() {
  return detail::build_names<detail::buffer_queries>();
}

}  // namespace rocprofiler::sdk
