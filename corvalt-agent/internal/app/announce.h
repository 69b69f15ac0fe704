// The announcement: the one call by which an execution agent tells corvalt-client, which started
// it, its process id and the ports it serves (a local debug run's debugger, a recording session's
// front). The client's control server files the announcer so that it can route desktop and
// browser tools to it. Then the line "ready" on standard error marks in the run's execution log
// that the agent is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "foundation/base/context.h"
#include "foundation/base/error.h"

namespace corvalt::agent::app {

// The whole call, connection and TLS handshake included, ends within this time: a starter that
// does not answer must not hold up the run.
inline constexpr auto kAnnounceTimeout = std::chrono::seconds(5);

// The endpoint name under which a recording session's front is announced.
inline constexpr std::string_view kRecorderEndpoint = "recorder-http";

struct Announcement {
  int64_t pid = 0;
  std::string exec_uuid;                     // the execution id, or a recording session's id
  int64_t grpc_port = 0;                     // the local debugger's port; left out when 0
  std::map<std::string, int64_t> endpoints;  // left out when empty
};

// {"pid":..,"exec_uuid":..,"grpc_port":..,"endpoints":{..}} with the members in this order, the
// endpoint names sorted.
std::string EncodeAnnouncement(const Announcement& announcement);

struct AnnounceOptions {
  // PEM bundle of trusted roots for the starter's certificate; "" for the system's roots.
  std::string ca_file;
  // The process id to announce; 0 for this process's.
  int64_t pid = 0;
  // Limit of the whole call (tests shorten it).
  std::chrono::milliseconds timeout = kAnnounceTimeout;
};

// Executor form: the execution id and the local debugger's port.
Status AnnounceToStarter(const Context& ctx, std::string_view callback_url,
                         std::string_view exec_uuid, int64_t grpc_port,
                         const AnnounceOptions& options = {});

// Recorder form: the session id and named endpoints.
Status AnnounceEndpoints(const Context& ctx, std::string_view callback_url,
                         std::string_view session_id,
                         const std::map<std::string, int64_t>& endpoints,
                         const AnnounceOptions& options = {});

// Posts the announcement once, directly (never through a proxy), verifying an https starter
// against the trusted roots and the URL's host name. A transport failure comes back as the
// client reports it; a reply outside 2xx is "starter callback: status <code>".
Status PostAnnouncement(const Context& ctx, std::string_view callback_url,
                        const Announcement& announcement, const AnnounceOptions& options = {});

// Writes the line "ready" and flushes.
void WriteReady(std::ostream& out);

}  // namespace corvalt::agent::app
