# TARVIC_SANITIZE=address,undefined or thread: instrument every target.
if(TARVIC_SANITIZE)
  if(TARVIC_SANITIZE STREQUAL "address,undefined" OR TARVIC_SANITIZE STREQUAL "undefined,address")
    # Without the vptr check: its runtime proves a vtable readable through a
    # pipe, so with the process out of descriptors (which the server must
    # survive, and its tests bring about) it reports sound objects as having
    # "invalid vptr" and ends the process. A use of a destroyed object is
    # still found, by the address sanitizer.
    set(_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
  elseif(TARVIC_SANITIZE STREQUAL "thread")
    set(_san -fsanitize=thread)
    # The standard library's fences are not seen by the sanitizer; g++ says so
    # once per file that includes <atomic>.
    add_compile_options(-Wno-tsan)
  else()
    message(FATAL_ERROR "TARVIC_SANITIZE must be address,undefined or thread, not '${TARVIC_SANITIZE}'")
  endif()
  # Asio keeps freed handler and coroutine memory for reuse, out of the
  # sanitizer's sight: each block goes back to the allocator instead, so that
  # a use after free is reported where it happens.
  add_compile_definitions(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
  add_compile_options(${_san} -fno-omit-frame-pointer)
  add_link_options(${_san})
endif()
