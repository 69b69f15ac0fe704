#include "corvalt-agent/internal/stepresult/testing/golden.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace corvalt::agent::stepresult::golden {

std::filesystem::path Dir() {
  const char* src = std::getenv("CORVALT_SOURCE_DIR");
  std::filesystem::path root = src ? std::filesystem::path(src) : std::filesystem::current_path();
  return root / "corvalt-agent/internal/stepresult/testdata/golden";
}

nlohmann::json Load(const std::string& name) {
  std::ifstream in(Dir() / (name + ".json"));
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

const std::regex& GeneratedUuids() {
  static const std::regex kPattern("gen-[0-9]{8}-0000-4000-8000-000000000000");
  return kPattern;
}

const std::regex& RandomUuids() {
  static const std::regex kPattern("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return kPattern;
}

void NormaliseUuids(nlohmann::ordered_json& v, std::map<std::string, std::string>& names,
                    const std::regex& uuids) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    std::string out;
    size_t last = 0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), uuids); it != std::sregex_iterator();
         ++it) {
      out += s.substr(last, it->position() - last);
      auto [n, inserted] = names.emplace(it->str(), "");
      if (inserted) n->second = fmt::format("uuid-{}", names.size());
      out += n->second;
      last = it->position() + it->length();
    }
    v = out + s.substr(last);
  } else if (v.is_object() || v.is_array()) {
    for (auto& x : v) NormaliseUuids(x, names, uuids);
  }
}

}  // namespace corvalt::agent::stepresult::golden
