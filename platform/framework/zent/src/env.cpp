/*
 * Sets an environment variable through setenv; a failure throws an Error naming the variable and
 * the system's error text.
 */
#include "zent/util/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zent/util/Exception.h"

namespace zent::utils {

void set_env(const char* name, const char* value, bool overwrite) {
  const int result = ::setenv(name, value, overwrite ? 1 : 0);
  ZENT_CHECK(result == 0, "setenv failed for environment \"", name,
             "\", the error is: ", std::strerror(errno));
}

}  // namespace zent::utils
