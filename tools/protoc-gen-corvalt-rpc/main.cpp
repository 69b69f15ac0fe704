/*
 * Serves protoc over standard input and output, generating through one RpcGenerator.
 */
#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-corvalt-rpc/generator.h"

int main(int argc, char* argv[]) {
  corvalt::tools::RpcGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
