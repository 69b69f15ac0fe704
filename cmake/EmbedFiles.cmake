# Script mode: writes a C++ source that carries files inside the program.
#   cmake -DOUTPUT=out.cpp -DHEADER=foo.h -DNAMESPACE=ns -DFUNCTION=Fn
#         -DFILES="name1=path1;name2=path2" -P EmbedFiles.cmake
# The generated function returns the files by name: const EmbeddedFiles& Fn().
set(body "")
foreach(entry ${FILES})
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND body "  static const char k_${id}[] = {${bytes} 0};\n")
  string(APPEND body "  files.emplace(\"${name}\", std::string_view(k_${id}, ${size}));\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

const EmbeddedFiles& ${FUNCTION}() {
  static const EmbeddedFiles kFiles = [] {
    EmbeddedFiles files;
${body}    return files;
  }();
  return kFiles;
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
