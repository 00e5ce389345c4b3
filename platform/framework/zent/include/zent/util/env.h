// The framework's environment helper. Not safe against other threads reading or writing the
// environment at the same time (the C library's environment is not).
#pragma once

namespace zent::utils {

// Sets the variable to value; with overwrite false an existing value stays. Throws
// zent::Error when the C library refuses (an empty name or one holding '=').
void set_env(const char* name, const char* value, bool overwrite = true);

}  // namespace zent::utils
