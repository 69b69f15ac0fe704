// The machine's identity as the components that call the web application read it. The identity
// service is the one implementation; tests use identity/testing.h.
#pragma once

#include <string>

namespace corvalt::client::identity {

class View {
 public:
  virtual ~View() = default;
  virtual bool IsRegistered() const = 0;
  // The agent UUID and token; empty while unregistered.
  virtual std::string UUID() const = 0;
  virtual std::string JWT() const = 0;
};

}  // namespace corvalt::client::identity
