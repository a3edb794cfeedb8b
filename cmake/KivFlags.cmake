# Warnings as errors on our own code; sanitizer and fuzzer flags for the whole tree.
set(KIV_WARNINGS -Wall -Wextra -Werror)

if(KIV_SANITIZE)
  string(REPLACE ";" "," _kiv_san "${KIV_SANITIZE}")
  add_compile_options(-fsanitize=${_kiv_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kiv_san})
endif()
if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KIV_FUZZ needs clang")
  endif()
  add_compile_definitions(KIV_FUZZING=1)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# kiv_target_flags(<target>): our warnings on one of our targets.
function(kiv_target_flags target)
  target_compile_options(${target} PRIVATE ${KIV_WARNINGS})
endfunction()
