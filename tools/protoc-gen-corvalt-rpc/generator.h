// Generates "<file>.rpc.h" and "<file>.rpc.cc" for a schema file: for every service a client
// interface with its constructor (Connect protocol through foundation/rpc's client), a handler
// interface, its Unimplemented default and the constructor of its HTTP handler. A file without
// services yields both files with nothing but a comment, so build rules can name them up front.
#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace corvalt::tools {

class RpcGenerator final : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace corvalt::tools
