# Writes the package's configuration file: every setting at the program's
# default, as `echo` prints it in the environment the unit gives the service
# (the unit's Environment= lines), without the echo's header lines and the
# empty "ConfigEmbedding" group, and with the broker password empty: the
# operator sets it.
#   cmake -DPROGRAM=<database-oracle> -DUNIT=<unit file> -DOUTPUT=<file> -P default-config.cmake

file(STRINGS ${UNIT} environment REGEX "^Environment=")
list(TRANSFORM environment REPLACE "^Environment=" "")

# No configuration file (a path that cannot exist) and no inherited settings.
execute_process(
  COMMAND env -i ${environment} ${PROGRAM} --config ${OUTPUT}.absent.json echo --format json
  OUTPUT_VARIABLE printed
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} echo failed (${status}): ${errors}")
endif()

# The settings begin at the first brace, after "ENV prefix: ..." and "Default
# config path: ...". Edited as text, so that the file keeps the program's own
# layout; the edits are checked on the parsed result.
string(FIND "${printed}" "{" start)
string(SUBSTRING "${printed}" ${start} -1 settings)
string(REGEX REPLACE "\n *\"ConfigEmbedding\": {},?" "" settings "${settings}")
string(REGEX REPLACE "(\"password\": )\"[^\"]*\"" "\\1\"\"" settings "${settings}")
string(JSON password GET "${settings}" rabbit_mq password)
string(JSON embedding ERROR_VARIABLE absent GET "${settings}" ConfigEmbedding)
if(NOT password STREQUAL "" OR NOT absent)
  message(FATAL_ERROR "${PROGRAM} echo printed settings of another layout than expected:\n${settings}")
endif()
file(WRITE ${OUTPUT} "${settings}")
