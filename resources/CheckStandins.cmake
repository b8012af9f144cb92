# cmake -DFRESH=<folder> -DCOMMITTED=<folder> -P CheckStandins.cmake
# Fails when a committed stand-in text is not what the generator writes.
foreach(_slot 135 136 137 138)
  file(SHA256 ${FRESH}/${_slot}.hex _fresh)
  file(SHA256 ${COMMITTED}/${_slot}.hex _committed)
  if(NOT _fresh STREQUAL _committed)
    message(FATAL_ERROR "${COMMITTED}/${_slot}.hex is not what tools/firmware-gen writes; "
                        "rewrite it with `cmake --build <build dir> --target firmware-standins`")
  endif()
endforeach()
