// nlohmann/json for our sources. The library's heaviest class templates (the value type, its
// reader and its printer, for json and ordered_json) are compiled once, in nlohmann.cpp, and not
// again in every source that parses or prints JSON; each such source spent seconds compiling
// them. Include this instead of <nlohmann/json.hpp>. The library's member templates (get<T>(),
// the constructors from other types, parse itself) are still compiled where they are used: only
// the classes they lead to are shared.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// `kind` is `extern` for the declarations below and empty for the definitions in nlohmann.cpp.
#define CORVALT_NLOHMANN_READER(kind, Json, Input)                            \
  kind template class nlohmann::detail::lexer<Json, nlohmann::detail::Input>; \
  kind template class nlohmann::detail::parser<Json, nlohmann::detail::Input>;
#define CORVALT_NLOHMANN_TEMPLATES_OF(kind, Json)                                          \
  CORVALT_NLOHMANN_READER(kind, Json, iterator_input_adapter<const char*>)                 \
  CORVALT_NLOHMANN_READER(kind, Json, iterator_input_adapter<std::string::const_iterator>) \
  CORVALT_NLOHMANN_READER(kind, Json, input_stream_adapter)                                \
  kind template class nlohmann::detail::serializer<Json>;                                  \
  kind template class nlohmann::detail::json_sax_dom_parser<Json>;                         \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<Json>;
#define CORVALT_NLOHMANN_TEMPLATES(kind)                           \
  kind template class nlohmann::basic_json<>;                      \
  kind template class nlohmann::basic_json<nlohmann::ordered_map>; \
  CORVALT_NLOHMANN_TEMPLATES_OF(kind, nlohmann::json)              \
  CORVALT_NLOHMANN_TEMPLATES_OF(kind, nlohmann::ordered_json)

CORVALT_NLOHMANN_TEMPLATES(extern)
