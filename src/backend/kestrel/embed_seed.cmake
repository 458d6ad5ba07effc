# Turns the seed listing into a C++ source holding its bytes, so the program
# carries the seed without reading any file at run time.
#   cmake -DINPUT=<json> -DOUTPUT=<cpp> -P embed_seed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace sellbox::backend::kestrel::seed_internal {\n"
  "extern const char kSeedToolsJSON[];\n"
  "extern const std::size_t kSeedToolsJSONSize;\n"
  "const char kSeedToolsJSON[] = {${bytes}'\\0'};\n"
  "const std::size_t kSeedToolsJSONSize = ${size};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
