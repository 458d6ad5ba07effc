# Turns a compiled zone file into a C++ source holding its bytes, so the
# business zone resolves on hosts without a zone database.
#   cmake -DINPUT=<zone file> -DOUTPUT=<cpp> -P embed_zone.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace sellbox::biztime::zone_internal {\n"
  "extern const char kBusinessZoneTZif[];\n"
  "extern const std::size_t kBusinessZoneTZifSize;\n"
  "const char kBusinessZoneTZif[] = {${bytes}'\\0'};\n"
  "const std::size_t kBusinessZoneTZifSize = ${size};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
