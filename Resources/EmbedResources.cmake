# cmake -DOUTPUT=<file.cpp> -DENTRIES=<NAME|TYPE|file!...> -P EmbedResources.cmake
# Writes a source holding each file's bytes and a table of (name, type,
# bytes) for PanelResources.cpp.
string(REPLACE "!" ";" entries "${ENTRIES}")
set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kData${index}[] = {\n${bytes}0};\n\n")
  string(APPEND table "    {u\"${name}\", u\"${type}\", kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by EmbedResources.cmake; do not edit.
#include \"PanelResources.h\"

namespace {

${body}}  // namespace

namespace PanelResources {

const Entry kEntries[] = {
${table}};
const std::size_t kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);

}  // namespace PanelResources
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
