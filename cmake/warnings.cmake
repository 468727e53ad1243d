# Warnings and sanitizers, applied per target. QM_WERROR turns warnings into errors (the
# release build that CI makes, so that a new warning fails it).
option(QM_WERROR "Treat warnings as errors" OFF)
function(qm_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(QM_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # UBSan checks our code, not Boost's templates: they were 40 % of the compile time.
      # Relative to the build directory, where Ninja runs the compiler: an absolute path would
      # keep ccache from sharing results between two checkouts.
      file(RELATIVE_PATH ignorelist ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/cmake/ubsan_ignore.txt)
      target_compile_options(${target} PRIVATE -fsanitize-ignorelist=${ignorelist})
    endif()
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(QM_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  elseif(NOT QM_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QM_SANITIZE must be empty, address or thread")
  endif()
endfunction()
