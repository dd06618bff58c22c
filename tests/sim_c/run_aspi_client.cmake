# Lays the sample discs out in a scratch folder (with an ISO made by xorriso for the DVD-ROM,
# when xorriso is there), declares them to the simulator by environment and runs the C client.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tree/docs)
file(GLOB discs ${DISCS}/*.json)
file(COPY ${discs} DESTINATION ${WORK})
file(WRITE ${WORK}/tree/docs/readme.txt "A file on the simulated DVD-ROM.\n")
file(WRITE ${WORK}/tree/data.bin "0123456789abcdef0123456789abcdef")

set(declare
  KVXSIM_ASPI_0_0=${WORK}/pressed-cd-extra.json
  KVXSIM_ASPI_0_1=${WORK}/blank-cd-r.json
  KVXSIM_ASPI_1_1=${WORK}/blank-dvd+r.json)
set(iso -)
if(XORRISO)
  execute_process(COMMAND ${XORRISO} -as mkisofs -quiet -V KVXSIM_TEST -o ${WORK}/dvd-rom.iso ${WORK}/tree
                  RESULT_VARIABLE made)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "xorriso failed: ${made}")
  endif()
  set(iso ${WORK}/dvd-rom.iso)
  list(APPEND declare KVXSIM_ASPI_1_0=${WORK}/dvd-rom-iso.json)
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env ${declare} ${CLIENT} ${MODULE} ${iso}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "aspi_client failed: ${result}")
endif()
