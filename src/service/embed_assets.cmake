# Writes OUT, a C++ file holding every file of the admin page (ASSETS, names
# relative to DIR, separated by "|") as a byte array, so that tq-service carries its page and
# finds it wherever it is installed.
set(body "// Made by embed_assets.cmake from src/service/admin-assets; do not edit.\n#include \"service/admin_assets.h\"\n\nnamespace tq::service {\nnamespace {\n")
set(table "")
set(i 0)
string(REPLACE "|" ";" ASSETS "${ASSETS}")
foreach(name IN LISTS ASSETS)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char a${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(a${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<AdminAsset>& AdminAssets() {\n    static const std::vector<AdminAsset> list = {\n${table}    };\n    return list;\n}\n\n}  // namespace tq::service\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
