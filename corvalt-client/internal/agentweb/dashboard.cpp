#include "corvalt-client/internal/agentweb/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "corvalt-client/internal/agentweb/embedded.h"
#include "foundation/base/strings.h"

namespace corvalt::client::agentweb {

struct Template::Node {
  enum class Kind { kText, kValue, kSection };
  Kind kind = Kind::kText;
  std::string text;  // literal text, or the name of a value or section
  bool inverted = false;
  std::vector<Node> children;
};

namespace {

// Where literal text leaves the next value: in element text, or somewhere escaping is not
// enough.
class Context {
 public:
  void Add(std::string_view literal) { seen_ += ToLower(literal); }

  // Why a value may not go here, or nothing.
  std::optional<std::string> Refusal() const {
    if (Open('<', '>')) return "value inside a tag";
    for (std::string_view element : {"script", "style"}) {
      auto open = seen_.rfind(fmt::format("<{}", element));
      auto close = seen_.rfind(fmt::format("</{}", element));
      if (open != std::string::npos && (close == std::string::npos || close < open)) {
        return fmt::format("value inside a {} element", element);
      }
    }
    return std::nullopt;
  }

 private:
  bool Open(char open, char close) const {
    auto o = seen_.rfind(open);
    auto c = seen_.rfind(close);
    return o != std::string::npos && (c == std::string::npos || c < o);
  }

  std::string seen_;
};

}  // namespace

Result<Template> Template::Parse(std::string_view source, const TemplateValues& known) {
  struct Open {
    std::string name;
    std::vector<Node>* into;
  };
  auto root = std::make_shared<std::vector<Node>>();
  std::vector<Open> stack{{"", root.get()}};
  Context context;
  size_t line = 1;
  auto fail = [&](std::string_view reason) {
    return Fail(Error::New(fmt::format("template: line {}: {}", line, reason)));
  };
  size_t at = 0;
  while (at < source.size()) {
    size_t tag = source.find("{{", at);
    std::string_view literal = source.substr(at, tag == std::string_view::npos ? tag : tag - at);
    if (!literal.empty()) {
      stack.back().into->push_back(Node{.kind = Node::Kind::kText, .text = std::string(literal)});
      context.Add(literal);
      line += std::count(literal.begin(), literal.end(), '\n');
    }
    if (tag == std::string_view::npos) break;
    size_t end = source.find("}}", tag + 2);
    if (end == std::string_view::npos) return fail("unclosed tag");
    std::string_view body = TrimSpace(source.substr(tag + 2, end - tag - 2));
    at = end + 2;
    char sigil = body.empty() ? '\0' : body.front();
    if (sigil == '#' || sigil == '^' || sigil == '/') {
      std::string name(TrimSpace(body.substr(1)));
      if (!known.flags.contains(name)) return fail(fmt::format("unknown flag \"{}\"", name));
      if (sigil == '/') {
        if (stack.size() == 1 || stack.back().name != name) {
          return fail(fmt::format("\"{{{{/{}}}}}\" closes no open section", name));
        }
        stack.pop_back();
        continue;
      }
      auto& into = *stack.back().into;
      into.push_back(Node{.kind = Node::Kind::kSection, .text = name, .inverted = sigil == '^'});
      stack.push_back({name, &into.back().children});
      continue;
    }
    std::string name(body);
    if (!known.text.contains(name)) return fail(fmt::format("unknown value \"{}\"", name));
    if (auto why = context.Refusal()) return fail(*why);
    stack.back().into->push_back(Node{.kind = Node::Kind::kValue, .text = name});
  }
  if (stack.size() != 1) {
    return fail(fmt::format("section \"{}\" is not closed", stack.back().name));
  }
  Template t;
  t.nodes_ = std::move(root);
  return t;
}

namespace {

void RenderNodes(const std::vector<Template::Node>& nodes, const TemplateValues& values,
                 std::string& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Template::Node::Kind::kText:
        out += n.text;
        break;
      case Template::Node::Kind::kValue:
        if (auto it = values.text.find(n.text); it != values.text.end()) {
          out += HTMLEscape(it->second);
        }
        break;
      case Template::Node::Kind::kSection: {
        auto it = values.flags.find(n.text);
        bool on = it != values.flags.end() && it->second;
        if (on != n.inverted) RenderNodes(n.children, values, out);
        break;
      }
    }
  }
}

}  // namespace

std::string Template::Render(const TemplateValues& values) const {
  std::string out;
  if (nodes_) RenderNodes(*nodes_, values, out);
  return out;
}

TemplateValues DashboardModel::Values() const {
  TemplateValues v;
  v.flags = {{"Registered", Registered},
             {"ConfigureDifferentServer", ConfigureDifferentServer},
             {"ProxyError", Error == "PROXY"}};
  v.text = {{"ServerURL", ServerURL},
            {"HostName", HostName},
            {"OSType", OSType},
            {"IPAddress", IPAddress},
            {"Port", std::to_string(Port)},
            {"HTTPSPort", std::to_string(HTTPSPort)},
            {"AgentVersion", AgentVersion},
            {"Error", Error}};
  return v;
}

Result<const Template*> Dashboard() {
  static std::once_flag once;
  static std::optional<Template> parsed;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    const auto& files = EmbeddedAssets();
    auto it = files.find("dashboard.html");
    if (it == files.end()) {
      failure = Error::New("template: dashboard.html is not embedded");
      return;
    }
    auto t = Template::Parse(it->second, DashboardModel{}.Values());
    if (t) {
      parsed = std::move(*t);
    } else {
      failure = Error::Wrap(t.error(), "parse dashboard");
    }
  });
  if (failure) return Fail(*failure);
  return &*parsed;
}

const std::string_view* StaticFile(std::string_view name) {
  const auto& files = EmbeddedAssets();
  auto it = files.find(fmt::format("static/{}", name));
  return it == files.end() ? nullptr : &it->second;
}

}  // namespace corvalt::client::agentweb
