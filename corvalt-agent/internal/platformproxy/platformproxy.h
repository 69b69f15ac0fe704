// The BT Runner's callback for the platform's own services: AI generation and OCR text points
// are passed on to the web application as they come (streamed both ways); finding a reference
// image first uploads the base screenshot to storage and then asks for its coordinates. Only
// the services of a fixed allow-list are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "corvalt-agent/internal/subtree/subtree.h"
#include "foundation/log/log.h"
#include "foundation/net/client.h"
#include "foundation/net/http.h"

namespace corvalt::agent::platformproxy {

struct Options {
  // Each request's budget, counted from its own start (the runner's request does not bound it).
  std::chrono::milliseconds deadline = std::chrono::seconds(300);
  // Upload bytes of an image search held in memory; larger files go to temporary files.
  size_t multipart_memory = 32 << 20;
  // A whole image-search body; past it the call is refused with 413.
  int64_t multipart_max_body = 256 << 20;
  // Where the temporary files of an image search go; the system's folder when empty.
  std::filesystem::path temp_root;
  // The general HTTP client of passed-through calls; one honouring the environment's proxy
  // settings when unset.
  std::shared_ptr<net::Client> http;
  // Nanoseconds since 1970 for the storage name of a base screenshot; the system clock's when
  // unset.
  std::function<int64_t()> now_ns;
};

// The handler of "POST /agent/platform/{service...}"; it routes the request again by that
// pattern.
std::shared_ptr<net::Handler> NewHandler(std::shared_ptr<const subtree::Registry> registry,
                                         const log::Logger& logger, Options options = {});

}  // namespace corvalt::agent::platformproxy
