# Embeds the four firmware texts 135.hex..138.hex as C++ arrays
# (qx4400_firmware_texts), so that nothing is read from disk at run time.
#
# By default the texts are the stand-ins in resources/firmware, which the build
# also checks against their generator. -DQX_FIRMWARE_DIR=<folder> builds the
# maker's texts from that folder instead. Either way every text must load with
# result 0 under its own number (qx4400-firmware-check), or the build stops.
set(_fw_slots 135 136 137 138)
set(_fw_standins ${CMAKE_CURRENT_SOURCE_DIR}/firmware)
if(QX_FIRMWARE_DIR)
  get_filename_component(_fw_dir "${QX_FIRMWARE_DIR}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
  message(STATUS "Firmware texts: ${_fw_dir}")
else()
  set(_fw_dir ${_fw_standins})
endif()

set(_fw_texts)
set(_fw_check_args)
foreach(_slot IN LISTS _fw_slots)
  set(_text ${_fw_dir}/${_slot}.hex)
  if(NOT EXISTS ${_text})
    message(FATAL_ERROR "Firmware text ${_text} is missing (QX_FIRMWARE_DIR must hold 135.hex to 138.hex)")
  endif()
  list(APPEND _fw_texts ${_text})
  list(APPEND _fw_check_args ${_slot} ${_text})
endforeach()

# The committed stand-ins must be exactly what the generator writes.
set(_fw_standin_check)
if(NOT QX_FIRMWARE_DIR)
  set(_fresh ${CMAKE_CURRENT_BINARY_DIR}/standins)
  list(APPEND _fw_standin_check
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_fresh}
    COMMAND qx4400-firmware-gen ${_fresh}
    COMMAND ${CMAKE_COMMAND} -DFRESH=${_fresh} -DCOMMITTED=${_fw_standins}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/CheckStandins.cmake)
endif()

set(_fw_source ${CMAKE_CURRENT_BINARY_DIR}/BuiltinTexts.cpp)
add_custom_command(
  OUTPUT ${_fw_source}
  ${_fw_standin_check}
  COMMAND qx4400-firmware-check ${_fw_check_args}
  COMMAND ${CMAKE_COMMAND} -DTEXT_DIR=${_fw_dir} -DOUTPUT=${_fw_source}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/EmbedTexts.cmake
  DEPENDS ${_fw_texts} ${CMAKE_CURRENT_SOURCE_DIR}/EmbedTexts.cmake
          ${CMAKE_CURRENT_SOURCE_DIR}/CheckStandins.cmake
          qx4400-firmware-check $<$<NOT:$<BOOL:${QX_FIRMWARE_DIR}>>:qx4400-firmware-gen>
  COMMENT "Checking and embedding the firmware texts from ${_fw_dir}"
  VERBATIM)

add_library(qx4400_firmware_texts STATIC ${_fw_source})
target_include_directories(qx4400_firmware_texts PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(qx4400_firmware_texts PROPERTIES AUTOMOC OFF)
