# The packet race's key-derivation label: 29 printable ASCII characters.
#
# tarvo_race_key_label_bytes(<label> <out>) sets <out> to the label's bytes as
# "0x..,0x..," for a C array, or stops the configure step. Run as a script
# (cmake -DTARVO_RACE_KEY_LABEL=<label> -P RaceKeyLabel.cmake) it only checks,
# which is how the tests try labels that a configure step must refuse.
function(tarvo_race_key_label_bytes label out)
  string(LENGTH "${label}" length)
  if(NOT length EQUAL 29 OR NOT "${label}" MATCHES "^[ -~]+$")
    message(FATAL_ERROR "TARVO_RACE_KEY_LABEL must be 29 printable ASCII characters, got ${length}: \"${label}\"")
  endif()
  # Byte values, so quotes and backslashes in the label need no escaping.
  set(bytes "")
  foreach(i RANGE 28)
    string(SUBSTRING "${label}" ${i} 1 c)
    string(HEX "${c}" h)
    string(APPEND bytes "0x${h},")
  endforeach()
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  tarvo_race_key_label_bytes("${TARVO_RACE_KEY_LABEL}" _bytes)
  message(STATUS "${_bytes}")
endif()
