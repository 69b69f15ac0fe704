#include "tools/protoc-gen-corvalt-rpc/generator.h"

#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <cctype>
#include <map>
#include <memory>

namespace corvalt::tools {

namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::io::Printer;
using Vars = std::map<std::string, std::string>;

std::string StripProto(const std::string& name) {
  return google::protobuf::compiler::cpp::StripProto(name);
}

// "getHealthStatus" -> "GetHealthStatus", "create_session" -> "CreateSession".
std::string PascalCase(const std::string& name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

std::string Namespace(const FileDescriptor* file) {
  std::string ns = file->package();
  std::string out;
  for (char c : ns) {
    if (c == '.') {
      out += "::";
    } else {
      out += c;
    }
  }
  return out;
}

Vars MethodVars(const ServiceDescriptor* service, const MethodDescriptor* method) {
  Vars v;
  v["service"] = service->name();
  v["full_service"] = service->full_name();
  v["method"] = PascalCase(method->name());
  v["schema_method"] = method->name();
  v["request"] = google::protobuf::compiler::cpp::QualifiedClassName(method->input_type());
  v["response"] = google::protobuf::compiler::cpp::QualifiedClassName(method->output_type());
  v["path"] = "/" + service->full_name() + "/" + method->name();
  v["path_const"] = "k" + service->name() + PascalCase(method->name()) + "Procedure";
  return v;
}

void PrintHeaderService(Printer& p, const ServiceDescriptor* service) {
  Vars sv{{"service", service->name()}, {"full_service", service->full_name()}};
  p.Print(sv,
          "// $full_service$\n"
          "inline constexpr char k$service$Name[] = \"$full_service$\";\n");
  for (int i = 0; i < service->method_count(); ++i) {
    p.Print(MethodVars(service, service->method(i)),
            "inline constexpr char $path_const$[] = \"$path$\";\n");
  }

  p.Print(sv,
          "\n"
          "// Client of $full_service$ over the Connect protocol with the protobuf encoding.\n"
          "class $service$Client {\n"
          " public:\n"
          "  virtual ~$service$Client() = default;\n");
  p.Indent();
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    Vars v = MethodVars(service, m);
    if (m->server_streaming()) {
      p.Print(v,
              "virtual ::corvalt::Result<std::unique_ptr<::corvalt::rpc::ClientStream<"
              "$response$>>>\n"
              "$method$(const ::corvalt::Context& ctx, const $request$& request,\n"
              "    const ::corvalt::rpc::CallOptions& options) = 0;\n"
              "::corvalt::Result<std::unique_ptr<::corvalt::rpc::ClientStream<$response$>>>\n"
              "$method$(const ::corvalt::Context& ctx, const $request$& request) {\n"
              "  return $method$(ctx, request, ::corvalt::rpc::CallOptions());\n"
              "}\n");
    } else {
      p.Print(v,
              "virtual ::corvalt::Result<$response$> $method$(const ::corvalt::Context& ctx,\n"
              "    const $request$& request, const ::corvalt::rpc::CallOptions& options) = 0;\n"
              "::corvalt::Result<$response$> $method$(const ::corvalt::Context& ctx,\n"
              "    const $request$& request) {\n"
              "  return $method$(ctx, request, ::corvalt::rpc::CallOptions());\n"
              "}\n");
    }
  }
  p.Outdent();
  p.Print(sv,
          "};\n"
          "\n"
          "// A client for the service at `base_url` (trailing \"/\" ignored) that sends its calls\n"
          "// through `http`.\n"
          "std::unique_ptr<$service$Client> New$service$Client(\n"
          "    std::shared_ptr<::corvalt::rpc::HttpTransport> http, std::string_view base_url,\n"
          "    ::corvalt::rpc::ClientOptions options = {});\n"
          "inline std::unique_ptr<$service$Client> New$service$Client(\n"
          "    std::shared_ptr<::corvalt::net::Client> http, std::string_view base_url,\n"
          "    ::corvalt::rpc::ClientOptions options = {}) {\n"
          "  return New$service$Client(::corvalt::rpc::NewHttpTransport(std::move(http)), "
          "base_url,\n"
          "                          std::move(options));\n"
          "}\n"
          "\n"
          "// The serving side of $full_service$: one operation per procedure.\n"
          "class $service$Handler {\n"
          " public:\n"
          "  virtual ~$service$Handler() = default;\n");
  p.Indent();
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    Vars v = MethodVars(service, m);
    if (m->server_streaming()) {
      p.Print(v,
              "virtual ::corvalt::Status $method$(::corvalt::rpc::ServerCall& call,\n"
              "    const $request$& request, ::corvalt::rpc::ServerStream<$response$>& stream) = "
              "0;\n");
    } else {
      p.Print(v,
              "virtual ::corvalt::Result<$response$> $method$(::corvalt::rpc::ServerCall& call,\n"
              "    const $request$& request) = 0;\n");
    }
  }
  p.Outdent();
  p.Print(sv,
          "};\n"
          "\n"
          "// Answers every procedure with the error unimplemented; implementations derive from\n"
          "// it and override what they serve.\n"
          "class Unimplemented$service$Handler : public $service$Handler {\n"
          " public:\n");
  p.Indent();
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    Vars v = MethodVars(service, m);
    if (m->server_streaming()) {
      p.Print(v,
              "::corvalt::Status $method$(::corvalt::rpc::ServerCall&, const $request$&,\n"
              "    ::corvalt::rpc::ServerStream<$response$>&) override {\n"
              "  return ::corvalt::Fail(::corvalt::rpc::Unimplemented(\"$full_service$."
              "$schema_method$\"));\n"
              "}\n");
    } else {
      p.Print(v,
              "::corvalt::Result<$response$> $method$(::corvalt::rpc::ServerCall&,\n"
              "    const $request$&) override {\n"
              "  return ::corvalt::Fail(::corvalt::rpc::Unimplemented(\"$full_service$."
              "$schema_method$\"));\n"
              "}\n");
    }
  }
  p.Outdent();
  p.Print(sv,
          "};\n"
          "\n"
          "// The HTTP handler of the service and the prefix to mount it on "
          "(\"/$full_service$/\").\n"
          "std::pair<std::string, std::shared_ptr<::corvalt::net::Handler>> New$service$Handler(\n"
          "    std::shared_ptr<$service$Handler> impl, ::corvalt::rpc::HandlerOptions options = "
          "{});\n"
          "\n");
}

void PrintSourceService(Printer& p, const ServiceDescriptor* service) {
  Vars sv{{"service", service->name()}, {"full_service", service->full_name()}};
  p.Print(sv,
          "namespace {\n"
          "\n"
          "class $service$ClientImpl final : public $service$Client {\n"
          " public:\n"
          "  $service$ClientImpl(std::shared_ptr<::corvalt::rpc::HttpTransport> http,\n"
          "      std::string_view base_url, ::corvalt::rpc::ClientOptions options)\n"
          "      : conn_(std::move(http), base_url, std::move(options)) {}\n"
          "\n");
  p.Indent();
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    Vars v = MethodVars(service, m);
    if (m->server_streaming()) {
      p.Print(v,
              "using $service$Client::$method$;\n"
              "::corvalt::Result<std::unique_ptr<::corvalt::rpc::ClientStream<$response$>>>\n"
              "$method$(const ::corvalt::Context& ctx, const $request$& request,\n"
              "    const ::corvalt::rpc::CallOptions& options) override {\n"
              "  auto raw = conn_.CallServerStream(ctx, $path_const$, request, options);\n"
              "  if (!raw) return ::corvalt::Fail(raw.error());\n"
              "  return std::make_unique<::corvalt::rpc::ClientStream<$response$>>(\n"
              "      std::move(*raw));\n"
              "}\n");
    } else {
      p.Print(v,
              "using $service$Client::$method$;\n"
              "::corvalt::Result<$response$> $method$(const ::corvalt::Context& ctx,\n"
              "    const $request$& request, const ::corvalt::rpc::CallOptions& options) "
              "override {\n"
              "  $response$ response;\n"
              "  auto st = conn_.CallUnary(ctx, $path_const$, request, response, options);\n"
              "  if (!st) return ::corvalt::Fail(st.error());\n"
              "  return response;\n"
              "}\n");
    }
  }
  p.Outdent();
  p.Print(sv,
          "\n"
          " private:\n"
          "  ::corvalt::rpc::ClientConn conn_;\n"
          "};\n"
          "\n"
          "}  // namespace\n"
          "\n"
          "std::unique_ptr<$service$Client> New$service$Client(\n"
          "    std::shared_ptr<::corvalt::rpc::HttpTransport> http, std::string_view base_url,\n"
          "    ::corvalt::rpc::ClientOptions options) {\n"
          "  return std::make_unique<$service$ClientImpl>(std::move(http), base_url,\n"
          "                                              std::move(options));\n"
          "}\n"
          "\n"
          "std::pair<std::string, std::shared_ptr<::corvalt::net::Handler>> New$service$Handler(\n"
          "    std::shared_ptr<$service$Handler> impl, ::corvalt::rpc::HandlerOptions options) {\n"
          "  std::vector<::corvalt::rpc::Procedure> procedures;\n");
  p.Indent();
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    Vars v = MethodVars(service, m);
    p.Print(v,
            "{\n"
            "  ::corvalt::rpc::Procedure& proc = procedures.emplace_back();\n"
            "  proc.path = $path_const$;\n"
            "  proc.request_prototype = &$request$::default_instance();\n");
    if (m->server_streaming()) {
      p.Print(v,
              "  proc.server_stream = true;\n"
              "  proc.stream = [impl](::corvalt::rpc::ServerCall& call,\n"
              "                       const ::google::protobuf::Message& request,\n"
              "                       ::corvalt::rpc::MessageSender& sender) {\n"
              "    ::corvalt::rpc::ServerStream<$response$> stream(sender);\n"
              "    return impl->$method$(call, static_cast<const $request$&>(request), stream);\n"
              "  };\n"
              "}\n");
    } else {
      p.Print(v,
              "  proc.unary = [impl](::corvalt::rpc::ServerCall& call,\n"
              "                      const ::google::protobuf::Message& request)\n"
              "      -> ::corvalt::Result<std::unique_ptr<::google::protobuf::Message>> {\n"
              "    auto response = impl->$method$(call, static_cast<const $request$&>(request));\n"
              "    if (!response) return ::corvalt::Fail(response.error());\n"
              "    return std::make_unique<$response$>(std::move(*response));\n"
              "  };\n"
              "}\n");
    }
  }
  p.Outdent();
  p.Print(sv,
          "  return {\"/$full_service$/\",\n"
          "          ::corvalt::rpc::NewServiceHandler(std::move(procedures), options)};\n"
          "}\n"
          "\n");
}

}  // namespace

bool RpcGenerator::Generate(const FileDescriptor* file, const std::string& /*parameter*/,
                            google::protobuf::compiler::GeneratorContext* context,
                            std::string* error) const {
  for (int s = 0; s < file->service_count(); ++s) {
    const ServiceDescriptor* service = file->service(s);
    for (int i = 0; i < service->method_count(); ++i) {
      if (service->method(i)->client_streaming()) {
        *error = service->method(i)->full_name() +
                 ": client and bidirectional streams are not supported";
        return false;
      }
    }
  }

  const std::string stem = StripProto(file->name());
  Vars fv{{"file", file->name()}, {"stem", stem}, {"ns", Namespace(file)}};
  const bool has_services = file->service_count() > 0;

  {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        context->Open(stem + ".rpc.h"));
    Printer p(out.get(), '$');
    p.Print(fv, "// Generated by protoc-gen-corvalt-rpc from $file$. Do not edit.\n");
    if (has_services) {
      p.Print(fv,
              "#pragma once\n"
              "\n"
              "#include <memory>\n"
              "#include <string>\n"
              "#include <string_view>\n"
              "#include <utility>\n"
              "\n"
              "#include \"$stem$.pb.h\"\n"
              "#include \"foundation/rpc/client.h\"\n"
              "#include \"foundation/rpc/server.h\"\n"
              "#include \"foundation/rpc/transport.h\"\n"
              "\n");
      if (!file->package().empty()) p.Print(fv, "namespace $ns$ {\n\n");
      for (int s = 0; s < file->service_count(); ++s) PrintHeaderService(p, file->service(s));
      if (!file->package().empty()) p.Print(fv, "}  // namespace $ns$\n");
    }
  }
  {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        context->Open(stem + ".rpc.cc"));
    Printer p(out.get(), '$');
    p.Print(fv, "// Generated by protoc-gen-corvalt-rpc from $file$. Do not edit.\n");
    if (has_services) {
      p.Print(fv,
              "#include \"$stem$.rpc.h\"\n"
              "\n"
              "#include <vector>\n"
              "\n");
      if (!file->package().empty()) p.Print(fv, "namespace $ns$ {\n\n");
      for (int s = 0; s < file->service_count(); ++s) PrintSourceService(p, file->service(s));
      if (!file->package().empty()) p.Print(fv, "}  // namespace $ns$\n");
    }
  }
  return true;
}

}  // namespace corvalt::tools
