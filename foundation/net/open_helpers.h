// Helper programs that listen on loopback without any credential (the API-step sidecar, the BT
// Runner) speak a protocol that is not ours to change: whatever our own listeners refuse, every
// user of the machine can call them. That matters when the program that starts them runs as
// root, where what they do for a caller is done as root.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvalt::log {
class Logger;
}  // namespace corvalt::log

namespace corvalt::net {

// Logs one warning when `uid` is root: the programs named in `helpers` answer every local user,
// and how to run this program as a dedicated user instead. Nothing for any other user.
void WarnOpenHelpersUnderRoot(const log::Logger& logger, uint32_t uid,
                              const std::vector<std::string_view>& helpers);

}  // namespace corvalt::net
