# TARVIC_SANITIZE=address,undefined or thread: instrument every target.
if(TARVIC_SANITIZE)
  if(TARVIC_SANITIZE STREQUAL "address,undefined" OR TARVIC_SANITIZE STREQUAL "undefined,address")
    set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  elseif(TARVIC_SANITIZE STREQUAL "thread")
    set(_san -fsanitize=thread)
    # The standard library's fences are not seen by the sanitizer; g++ says so
    # once per file that includes <atomic>.
    add_compile_options(-Wno-tsan)
  else()
    message(FATAL_ERROR "TARVIC_SANITIZE must be address,undefined or thread, not '${TARVIC_SANITIZE}'")
  endif()
  add_compile_options(${_san} -fno-omit-frame-pointer)
  add_link_options(${_san})
endif()
