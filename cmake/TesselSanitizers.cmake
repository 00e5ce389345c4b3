# Instruments every target of the tree with the sanitizer chosen by TESSEL_SANITIZER.
if(TESSEL_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TESSEL_SANITIZER STREQUAL "thread")
  # -Wno-tsan: the session snapshot's fences (and the membarrier that stands in for them) are
  # invisible to TSan, which says so at every fence; its readers are checked by stress tests.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT TESSEL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TESSEL_SANITIZER must be empty, 'address' or 'thread'")
endif()
