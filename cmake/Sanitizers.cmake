# Project-wide warning and sanitizer flags. ggml is compiled with the same
# sanitizer flags so that libostrel loads into sanitized test programs.
set(PELL_WARNINGS -Wall -Wextra)
if(PELL_WERROR)
  list(APPEND PELL_WARNINGS -Werror)
endif()
if(PELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
