// The dashboard page: a small HTML template engine and the values the page shows. The engine
// knows three tags: "{{Name}}" inserts a text value, "{{#Flag}}...{{/Flag}}" keeps its content
// when the flag is true and "{{^Flag}}...{{/Flag}}" when it is false. Every inserted value is
// HTML-escaped, which makes it safe in element text. A value tag anywhere else (inside a tag,
// where it could be an attribute or a link, or inside a script or style element, where
// escaping does not protect) is refused when the template is parsed, as are unknown names and
// unbalanced sections.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::client::agentweb {

struct TemplateValues {
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, bool, std::less<>> flags;
};

class Template {
 public:
  // Parses `source`; the names its tags may use are the keys of `known` (text names and flag
  // names). Errors read "template: line <n>: <reason>".
  static Result<Template> Parse(std::string_view source, const TemplateValues& known);

  // The page with `values` filled in; a name missing from `values` renders empty (text) or
  // false (flag).
  std::string Render(const TemplateValues& values) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

// What the page shows.
struct DashboardModel {
  bool Registered = false;
  bool ConfigureDifferentServer = false;
  std::string ServerURL;
  std::string HostName;
  std::string OSType;
  std::string IPAddress;
  int64_t Port = 0;
  int64_t HTTPSPort = 0;
  std::string AgentVersion;
  std::string Error;  // "PROXY" names the proxy as the likely cause of the warning

  TemplateValues Values() const;
};

// The embedded dashboard template, parsed on the first call; its parse error when it does not
// parse (the module then refuses to start).
Result<const Template*> Dashboard();

// The embedded file under "/agent/static/" with that name, or nothing.
const std::string_view* StaticFile(std::string_view name);

}  // namespace corvalt::client::agentweb
